#!/usr/bin/env bash
# The program itself on a private session bus, checked with gdbus: -Regserver
# writes the service file and ends without a window; a client's introspection
# makes the bus start the program (-Embedding) and shows the interface with no
# members; -Unregserver takes the files away again.
#   program_on_bus.sh <ZRVuzaradUZ>
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${1:-}" != "--on-bus" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/program-on-bus.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/program" "$work/tmp" "$work/runtime"
  chmod 700 "$work/runtime"
  cp "$1" "$work/program/"
  # A scanner port that is not there: the window opens without a device and
  # without a box to answer.
  printf '\\Device\\com0com4\tCOM4\t/nonexistent/tty4\n' >"$work/serialcomm"
  export XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work/tmp" QT_QPA_PLATFORM=offscreen
  export TOLVAR_SERIALCOMM="$work/serialcomm" TOLVAR_USB_DEVICES="$work/usb-devices"
  unset DISPLAY WAYLAND_DISPLAY
  dbus-run-session -- "$0" --on-bus "$work/program/ZRVuzaradUZ"
  exit
fi

program="$2"
# A program the bus started must not outlive the test.
trap 'pkill -f -- "^$program" || true' EXIT
service="$XDG_DATA_HOME/dbus-1/services/ZRVuzaradUZ.Application.service"
interface="$XDG_DATA_HOME/dbus-1/interfaces/ZRVuzaradUZ.IZRVuzaradUZ.xml"

timeout 20 "$program" -Regserver || fail "-Regserver did not end by itself with 0"
[ -f "$service" ] && [ -f "$interface" ] || fail "-Regserver wrote no service file or interface description"
grep -qx "Name=ZRVuzaradUZ.Application" "$service" || fail "the service file names another bus name"
grep -q "^Exec=.*ZRVuzaradUZ.* -Embedding$" "$service" || fail "the service file does not start the program with -Embedding"

out=$(timeout 40 gdbus introspect --session --dest ZRVuzaradUZ.Application --object-path /ZRVuzaradUZ/Application) ||
  fail "the bus could not start the program for a client"
# The interface's section holds its three headings and nothing under them.
section=$(sed -n '/interface ZRVuzaradUZ.IZRVuzaradUZ {/,/};/p' <<<"$out" | sed '1d;$d' | tr -d ' ')
[ "$section" = $'methods:\nsignals:\nproperties:' ] || fail "no empty ZRVuzaradUZ.IZRVuzaradUZ interface in: $out"
pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID ZRVuzaradUZ.Application | sed -E 's/.*uint32 ([0-9]+).*/\1/')
[ "$(readlink "/proc/$pid/exe")" = "$program" ] || fail "the name is not owned by the program"
tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "-Embedding" || fail "the bus started the program without -Embedding"

timeout 20 "$program" -Unregserver || fail "-Unregserver did not end by itself with 0"
[ ! -e "$service" ] && [ ! -e "$interface" ] || fail "-Unregserver left its files"
echo "program on the bus: passed"
