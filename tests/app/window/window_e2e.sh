#!/usr/bin/env bash
# The built program with its window on a virtual X display (xvfb-run), beside
# the virtual-scanner program on a pseudo-terminal: the window shows up,
# Enter (FLASH) upgrades the scanner while progress and log move, and Exit
# (Alt+X) ends the program with exit code 0. Keys go in through xdotool; what
# the widgets show is read from the window's trace (TOLVAR_WINDOW_TRACE).
#   window_e2e.sh <ZRVuzaradUZ> <virtual-scanner>
set -euo pipefail

if [ "${1:-}" = "--on-display" ]; then
  shift
  work="$1"
  trace="$work/trace"
  fail() {
    echo "FAIL: $*" >&2
    echo "--- window trace:" >&2
    cat "$trace" >&2 || true
    echo "--- program's standard error:" >&2
    cat "$work/program.err" >&2 || true
    exit 1
  }
  # Waits up to $1 seconds for a line matching $2 in the trace.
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
    TOLVAR_WINDOW_TRACE="$trace" TOLVAR_SERIALCOMM="$work/device/serialcomm" \
      TOLVAR_USB_DEVICES="$work/device/usb-devices" TOLVAR_USB_PIPE="$work/device/pipe.sock" \
      TMPDIR="$work/tmp" XDG_DATA_HOME="$work/data" exec "$work/program/ZRVuzaradUZ" >"$work/program.out" 2>"$work/program.err"
  ) &
  program_pid=$!

  window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Tolvar Mobile Scanner v3\.3$' | head -n 1) ||
    fail "no window named \"Tolvar Mobile Scanner v3.3\""
  wait_trace 30 'Click the <<FLASH>> button to start the upgrade process'
  sleep 0.5  # the readiness check enables FLASH right after that line
  xdotool windowfocus --sync "$window"
  xdotool key --clearmodifiers Return
  wait_trace 30 '^1003 text STOP$'
  wait_trace 120 '==== Download completed successfully ===='
  wait_trace 60 'Now firmware version: \\t$'
  wait_trace 30 '^1055 append 3\.07\.001$'
  wait_trace 60 '^1003 text FLASH$'
  wait_trace 30 '^2 enabled 1$'

  progress=$(grep -E '^1047 progress [0-9]+$' "$trace" | awk '{print $3}' | sort -un | tr '\n' ' ')
  [ "$(echo "$progress" | wc -w)" -ge 4 ] || fail "the progress bar did not move: $progress"
  echo "$progress" | grep -qw 100 || fail "the progress bar never reached 100: $progress"
  [ "$(grep -c '^1055 append' "$trace")" -ge 5 ] || fail "the log pane did not move"

  xdotool windowfocus --sync "$window"
  xdotool key --clearmodifiers alt+x
  status=0
  for _ in $(seq 100); do
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$program_pid" 2>/dev/null && fail "Exit did not end the program"
  wait "$program_pid" || status=$?
  [ "$status" -eq 0 ] || fail "exit code $status after Exit"
  echo "progress seen: $progress"
  exit 0
fi

program="$1"
scanner="$2"
for tool in xvfb-run xdotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/common.sh installs it)"
    exit 77
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tolvar-window-e2e.XXXXXX")"
scanner_pid=""
cleanup() {
  if [ -n "$scanner_pid" ]; then
    kill -TERM "$scanner_pid" 2>/dev/null || true
    wait "$scanner_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/program" "$work/cwd" "$work/tmp" "$work/device/record"
cp "$program" "$work/program/"
"$scanner" --make-package "$work/program/firmware.kvx" --engine KD6415 --version 3.07.001 \
  --blocks kern:8192,appl:32768 >/dev/null
printf '[LAST_DEVICE]\r\nBaudrate=115200\r\nMirror=0\r\nHARDNAME=KD6415\r\nFILE=firmware.kvx\r\n' \
  >"$work/program/TolvarMobileScannerFirmware_CFG.ini"
# Paced as a serial line, so that the transfer takes a few seconds.
"$scanner" --loader command --usb-com --pace --expected-blocks 2 --new-version 3.07.001 \
  --serialcomm "$work/device/serialcomm" --usb-devices "$work/device/usb-devices" \
  --pipe "$work/device/pipe.sock" --record "$work/device/record" \
  >"$work/device/scanner.out" 2>"$work/device/scanner.err" &
scanner_pid=$!
for _ in $(seq 100); do
  grep -q ' ready$' "$work/device/scanner.out" 2>/dev/null && break
  sleep 0.1
done
grep -q ' ready$' "$work/device/scanner.out" || { cat "$work/device/scanner.err" >&2; exit 1; }

unset QT_QPA_PLATFORM WAYLAND_DISPLAY
xvfb-run -a -s "-screen 0 1024x768x24" "$0" --on-display "$work"

kill -TERM "$scanner_pid" 2>/dev/null || true
wait "$scanner_pid" 2>/dev/null || true
scanner_pid=""
grep -q '^blocks 2$' "$work/device/record/summary.txt" || {
  echo "FAIL: the scanner did not take both blocks" >&2
  cat "$work/device/record/summary.txt" >&2 || true
  exit 1
}
echo "PASS: upgraded through the window; Exit gave 0"
