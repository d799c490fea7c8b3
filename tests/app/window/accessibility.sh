#!/usr/bin/env bash
# The program's window as assistive technology and the desktop see it, on a
# virtual X display: the accessibility tree over AT-SPI (accessibility_tree.py),
# the window's class against the desktop entry's StartupWMClass, and the entry
# itself checked with desktop-file-validate.
#   accessibility.sh <ZRVuzaradUZ> <desktop entry>
set -euo pipefail
source "$(dirname "$0")/e2e_lib.sh"
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${1:-}" = "--on-display" ]; then
  program="$2" entry="$3" work="$4"
  /usr/libexec/at-spi-bus-launcher --launch-immediately &
  bus_pid=$!
  trap 'kill "$bus_pid" "${program_pid:-}" 2>/dev/null || true' EXIT
  # No scanner plugged in: the window shows its box and waits.
  QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 TOLVAR_SERIALCOMM="$work/serialcomm" TOLVAR_USB_DEVICES="$work/usb" \
    "$program" >"$work/out" 2>"$work/err" &
  program_pid=$!
  timeout 30 xdotool search --sync --onlyvisible --name '^Tolvar Mobile Scanner v3\.3$' >/dev/null
  sleep 0.5
  xdotool key --clearmodifiers Return  # the box's OK (the box bears the window's caption)
  sleep 0.5
  window=$(xdotool search --onlyvisible --name '^Tolvar Mobile Scanner v3\.3$' | head -n 1)
  /usr/bin/python3 "$here/accessibility_tree.py"
  class=$(xprop -id "$window" WM_CLASS | sed -n 's/.*= "[^"]*", "\([^"]*\)"/\1/p')
  wanted=$(sed -n 's/^StartupWMClass=//p' "$entry")
  if [ -z "$class" ] || [ "$class" != "$wanted" ]; then
    echo "FAIL: the window's class is \"$class\", the desktop entry names \"$wanted\""
    exit 1
  fi
  echo "window class $class, as the desktop entry says"
  exit 0
fi

program="$1"
entry="$2"
e2e_need_tools xvfb-run xdotool xprop dbus-run-session desktop-file-validate /usr/libexec/at-spi-bus-launcher
if ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
  echo "SKIP: python3-pyatspi is not installed (scripts/common.sh installs it)"
  exit 77
fi
desktop-file-validate "$entry"
work="$(mktemp -d "${TMPDIR:-/tmp}/tolvar-a11y.XXXXXX")"
trap 'rm -rf "$work"' EXIT
: >"$work/serialcomm"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- "$0" --on-display "$program" "$entry" "$work"
echo "PASS: every control is named; the window's class and the desktop entry agree"
