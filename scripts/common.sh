# Shared by scripts/test and scripts/demo: install what is missing, then build.
# shellcheck shell=bash

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TOLVAR_BUILD_DIR:-$root/build}"

packages=(
  g++ cmake ninja-build pkg-config
  libusb-1.0-0-dev libudev-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev clang
  qt6-base-dev xvfb xauth fonts-dejavu-core
  dpkg-dev file lintian desktop-file-utils appstream udev
  dbus-daemon dbus-bin libglib2.0-bin libsystemd-dev
  qt6-svg-dev fonts-wqy-microhei xdotool x11-apps netpbm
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

configure() {
  if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
}

# Builds the given targets, or everything without arguments.
build() {
  configure
  cmake --build "$build_dir" -j "$(nproc)" ${1:+--target "$@"}
}
