#!/usr/bin/env bash
# The built program with its window on a virtual X display (xvfb-run), beside
# the virtual-scanner program on a pseudo-terminal: the window shows up,
# Enter (FLASH) upgrades the scanner while progress and log move, and Exit
# (Alt+X) ends the program with exit code 0. Keys go in through xdotool; what
# the widgets show is read from the window's trace (TOLVAR_WINDOW_TRACE).
#   window_e2e.sh <ZRVuzaradUZ> <virtual-scanner>
set -euo pipefail
source "$(dirname "$0")/e2e_lib.sh"

if [ "${1:-}" = "--on-display" ]; then
  work="$2"
  e2e_start_program
  wait_trace 30 'Click the <<FLASH>> button to start the upgrade process'
  sleep 0.5  # the readiness check enables FLASH right after that line
  press Return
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

  press alt+x
  wait_program_end 10
  [ "$status" -eq 0 ] || fail "exit code $status after Exit"
  echo "progress seen: $progress"
  exit 0
fi

program="$1"
scanner="$2"
e2e_need_tools xvfb-run xdotool

e2e_setup "$program"
trap 'e2e_stop_scanner; rm -rf "$work"' EXIT
"$scanner" --make-package "$work/program/firmware.kvx" --engine KD6415 --version 3.07.001 \
  --blocks kern:8192,appl:32768 >/dev/null
printf '[LAST_DEVICE]\r\nBaudrate=115200\r\nMirror=0\r\nHARDNAME=KD6415\r\nFILE=firmware.kvx\r\n' \
  >"$work/program/TolvarMobileScannerFirmware_CFG.ini"
# Paced as a serial line, so that the transfer takes a few seconds.
e2e_start_scanner --loader command --usb-com --pace --expected-blocks 2 --new-version 3.07.001

unset QT_QPA_PLATFORM WAYLAND_DISPLAY
xvfb-run -a -s "-screen 0 1024x768x24" "$0" --on-display "$work"

e2e_stop_scanner
grep -q '^blocks 2$' "$work/device/record/summary.txt" || fail "the scanner did not take both blocks"
echo "PASS: upgraded through the window; Exit gave 0"
