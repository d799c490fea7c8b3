# Shared by scripts/test and scripts/demo: install what is missing, then build.
# shellcheck shell=bash

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TOLVAR_BUILD_DIR:-$root/build}"

packages=(
  g++ cmake ninja-build pkg-config
  libusb-1.0-0-dev libudev-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev clang libclang-rt-dev
  qt6-base-dev xvfb xauth fonts-dejavu-core
  dpkg-dev file lintian desktop-file-utils appstream udev
  dbus-daemon dbus-bin libglib2.0-bin libsystemd-dev
  qt6-svg-dev fonts-wqy-microhei xdotool x11-apps netpbm
  nlohmann-json3-dev libsqlite3-dev sqlite3 libgcrypt20-dev
  at-spi2-core python3-pyatspi x11-utils
)

ensure_packages() {
  local missing=()
  local p
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

cmake_args=()

configure() {
  if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" >/dev/null
  fi
}

# Builds with the sanitizers in `$1` (address,undefined or thread) in a folder
# of their own, and makes every report fail the program that made it.
use_sanitizers() {
  local list="$1" supp="$root/scripts/sanitizers"
  case "$list" in
    address,undefined | undefined,address) build_dir="${TOLVAR_BUILD_DIR:-$root/build-asan}" ;;
    thread) build_dir="${TOLVAR_BUILD_DIR:-$root/build-tsan}" ;;
    *) build_dir="${TOLVAR_BUILD_DIR:-$root/build-${list//,/-}}" ;;
  esac
  cmake_args+=("-DTOLVAR_SANITIZE=$list")
  export ASAN_OPTIONS="detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  # Reports from libraries that are not ours are suppressed, each with its reason.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
}

# Builds the given targets, or everything without arguments.
build() {
  configure
  cmake --build "$build_dir" -j "$(nproc)" ${1:+--target "$@"}
}
