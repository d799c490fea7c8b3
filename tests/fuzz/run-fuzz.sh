#!/usr/bin/env bash
# Builds the fuzz targets with clang, ASan and UBSan and runs each in turn on a
# copy of its seeds. Stops at the first finding (its input is kept in
# <build>/fuzz-artifacts/).
# Usage: tests/fuzz/run-fuzz.sh [seconds per target] [target...]
#   (default 60 seconds; targets: settings package command_packet
#   identification usb_v1, all by default)
# TOLVAR_FUZZ_BUILD_DIR chooses the build folder (default build-fuzz).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
fuzz_build="${TOLVAR_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(settings package command_packet identification usb_v1)
fi

source "$root/scripts/common.sh"
ensure_packages
CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVAR_FUZZ=ON -DTOLVAR_SANITIZE=address,undefined >/dev/null
cmake --build "$fuzz_build" --target fuzz_targets -j "$(nproc)"

artifacts="$fuzz_build/fuzz-artifacts"
mkdir -p "$artifacts"
# Work on copies so the checked-in seeds stay as they are.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for target in "${targets[@]}"; do
  case "$target" in
    settings) max_len=16384 ;;
    package) max_len=8192 ;;
    *) max_len=4096 ;;
  esac
  mkdir -p "$work/$target"
  cp "$here/corpus/$target"/* "$work/$target"/
  echo "== fuzz_$target: $seconds s"
  (cd "$work" && "$fuzz_build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len="$max_len" \
    -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
    "$work/$target")
done
