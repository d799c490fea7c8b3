#!/usr/bin/env bash
# The built program's station on a virtual X display (xvfb-run) with four
# virtual scanners: one paced as a serial line (still running while the
# others end), one upgraded, one falling silent (failed), one pulled out
# mid-transfer (interrupted, its row stays). The window's rows are read from
# its trace (TOLVAR_WINDOW_TRACE); Clear and Close go in through xdotool; the
# station ends with 107 once the window is closed.
#   station_window_e2e.sh <ZRVuzaradUZ> <virtual-scanner> [screenshot.png]
set -euo pipefail
source "$(dirname "$0")/e2e_lib.sh"

if [ "${1:-}" = "--on-display" ]; then
  shift
  work="$1"
  shot="${2:-}"
  trace="$work/trace"
  fail() {
    echo "FAIL: $*" >&2
    echo "--- window trace:" >&2
    cat "$trace" >&2 || true
    echo "--- program's output:" >&2
    cat "$work/program.out" "$work/program.err" >&2 || true
    exit 1
  }
  wait_trace() {
    local seconds=$1 pattern=$2
    for _ in $(seq $((seconds * 10))); do
      grep -qE "$pattern" "$trace" 2>/dev/null && return 0
      kill -0 "$program_pid" 2>/dev/null || fail "the program ended early, waiting for: $pattern"
      sleep 0.1
    done
    fail "not seen within $seconds s: $pattern"
  }

  (
    cd "$work/cwd"
    TOLVAR_WINDOW_TRACE="$trace" TOLVAR_SERIALCOMM="$work/serialcomm" TOLVAR_USB_DEVICES="$work/usb-devices" \
      TOLVAR_USB_PIPE="$work/pipes" TMPDIR="$work/tmp" XDG_DATA_HOME="$work/data" \
      exec "$work/program/ZRVuzaradUZ" --station --firmware "$work/program/fw.kvx" --count 4 \
      >"$work/program.out" 2>"$work/program.err"
  ) &
  program_pid=$!

  window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Tolvar Scanner Station$' | head -n 1) ||
    fail "no window named \"Tolvar Scanner Station\""
  wait_trace 20 '^say Waiting for 4 scanners \(close the window to end\)\.$'
  wait_trace 60 '^row 1-1\.2 succeeded 100 present succeeded: upgraded \(300\)$'
  wait_trace 60 '^row 1-1\.3 failed [0-9]+ present failed.*\(211\)$'
  wait_trace 60 '^row 1-1\.4 interrupted [0-9]+ away interrupted: unplugged'
  wait_trace 60 '^row 1-1\.1 running [1-9][0-9]* present running$'
  if [ -n "$shot" ]; then
    sleep 0.5
    xwd -silent -id "$window" | xwdtopnm 2>/dev/null | pnmtopng >"$shot" || fail "no screenshot"
  fi
  # The pulled scanner's row stays while the last one runs on.
  grep -qE '^row 1-1\.1 (succeeded|failed)' "$trace" && fail "the paced scanner was done before the others"
  wait_trace 120 '^row 1-1\.1 succeeded 100 present succeeded: upgraded \(300\)$'
  wait_trace 30 '^summary Done: 2 succeeded, 1 failed, 1 interrupted\.$'
  wait_trace 10 '^ended 107$'

  # The station has ended; the window stays with its rows until closed.
  sleep 1
  kill -0 "$program_pid" 2>/dev/null || fail "the window went before it was closed"
  xdotool windowfocus --sync "$window"
  xdotool key --clearmodifiers alt+l
  wait_trace 10 '^cleared$'
  xdotool key --clearmodifiers alt+c
  wait_trace 10 '^closed$'
  status=0
  for _ in $(seq 100); do
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$program_pid" 2>/dev/null && fail "Close did not end the program"
  wait "$program_pid" || status=$?
  [ "$status" -eq 107 ] || fail "exit code $status after Close (107 expected: not every scanner was upgraded)"
  [ ! -s "$work/program.out" ] || fail "the window's station wrote to standard output"
  exit 0
fi

program="$1"
scanner="$2"
shot="${3:-}"
e2e_need_tools xvfb-run xdotool xwd xwdtopnm pnmtopng
[ -z "$shot" ] || shot="$(realpath -m "$shot")"

work="$(mktemp -d "${TMPDIR:-/tmp}/tolvar-station-e2e.XXXXXX")"
scanners=()
cleanup() {
  for pid in "${scanners[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/program" "$work/cwd" "$work/tmp" "$work/pipes"
cp "$program" "$work/program/"
# 200 KiB: about 18 s for the paced scanner, a moment for the others.
"$scanner" --make-package "$work/program/fw.kvx" --engine KD6415 --version 3.08.002 --blocks appl:204800 >/dev/null

# plug <n> <flags...>: scanner n at USB port path 1-1.<n>.
plug() {
  local n=$1
  shift
  mkdir -p "$work/rec$n"
  "$scanner" --port $((20 + n)) --usb-path "1-1.$n" --usb-serial "usb$n" --serialcomm "$work/serialcomm" \
    --usb-devices "$work/usb-devices" --pipe "$work/pipes/1-1.$n" --record "$work/rec$n" \
    --loader command --usb-com --new-version 3.08.002 \
    --id "TMS KD6415 Tolvar Mobile Scanner Firmware Ver: 3.06.050 Serial: SER$n" "$@" \
    >"$work/scanner$n.out" 2>"$work/scanner$n.err" &
  scanners+=($!)
  e2e_wait_ready "$work/scanner$n.out" "$work/scanner$n.err" || exit 1
}
plug 1 --pace
plug 2
plug 3 --silent-at frame:3
plug 4 --gone-at frame:3

unset QT_QPA_PLATFORM WAYLAND_DISPLAY
xvfb-run -a -s "-screen 0 1100x600x24" "$0" --on-display "$work" "$shot"
echo "PASS: four scanners in the station window; Clear and Close; exit code 107"
