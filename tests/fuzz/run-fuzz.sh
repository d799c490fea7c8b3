#!/usr/bin/env bash
# Builds the settings fuzz target with clang, ASan and UBSan and runs it.
# Usage: tests/fuzz/run-fuzz.sh [seconds]   (default 60)
# TOLVAR_FUZZ_BUILD_DIR chooses the build folder (default build-fuzz).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${TOLVAR_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVAR_FUZZ=ON -DTOLVAR_SANITIZE=address,undefined >/dev/null
cmake --build "$build" --target fuzz_settings -j 2

# Work on a copy so the checked-in seeds stay as they are.
corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
cp "$here"/corpus/settings/* "$corpus"/
cd "$build"
"$build/tests/fuzz/fuzz_settings" -max_total_time="$seconds" -max_len=16384 \
  -print_final_stats=1 "$corpus"
