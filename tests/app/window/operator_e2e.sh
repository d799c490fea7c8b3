#!/usr/bin/env bash
# What the operator meets around a failure, with the built program's window on
# a virtual X display (xvfb-run) beside the virtual-scanner program, driven
# with xdotool and followed through the window's trace:
#   close-during-erase  Escape while the scanner erases: nothing stops, the
#                       scanner goes through erasing and programming, and the
#                       window closes by itself afterwards
#   hid                 a scanner in HID keyboard mode: FLASH stays disabled
#   loader-classic, loader-command, loader-usbv1
#                       STOP leaves the scanner in that loader; the program,
#                       started anew, says so, and one FLASH finishes the upgrade
#   replug              unplugged, the device information goes; plugged in
#                       again, the scanner is identified anew
#   operator_e2e.sh <scenario> <ZRVuzaradUZ> <virtual-scanner>
set -euo pipefail
source "$(dirname "$0")/e2e_lib.sh"

settings() {
  printf '[LAST_DEVICE]\r\nBaudrate=115200\r\nMirror=0\r\nHARDNAME=%s\r\nFILE=firmware.kvx\r\n' "$1" \
    >"$work/program/TolvarMobileScannerFirmware_CFG.ini"
}
package() {
  "$scanner" --make-package "$work/program/firmware.kvx" --engine "$1" --version 3.07.001 --blocks "$2" >/dev/null
  settings "$1"
}
grep_count() { grep -cE -- "$1" "$trace" || true; }

on_display() {
  case "$scenario" in
    close-during-erase)
      e2e_start_program
      wait_trace 30 'Click the <<FLASH>> button'
      sleep 0.5
      press Return
      wait_trace 60 '^0 busy 1$'
      wait_trace 10 'erasing the flash'
      press Escape
      wait_trace 5 'must not be interrupted'
      grep -q '^0 closed' "$trace" && fail "the window closed while the scanner erased its flash"
      wait_trace 60 '==== Download completed successfully ===='
      wait_program_end 60
      [ "$status" -eq 0 ] || fail "exit code $status"
      grep -q '^0 question' "$trace" && fail "the close asked a question"
      grep -q '^0 closed' "$trace" || fail "the window did not close"
      ;;
    hid)
      e2e_start_program
      wait_trace 30 'Scanner is in USB HID keyboard mode'
      wait_trace 10 'plugged in as a USB keyboard'
      wait_trace 10 '^1003 enabled 0$'
      sleep 0.5
      [ "$(grep -E '^1003 enabled' "$trace" | tail -n 1)" = "1003 enabled 0" ] || fail "FLASH is enabled"
      press Return
      sleep 2
      grep -q '^1003 text STOP' "$trace" && fail "a job started"
      press alt+x
      wait_program_end 10
      ;;
    loader-*)
      e2e_start_program
      wait_trace 30 'Click the <<FLASH>> button'
      sleep 0.5
      press Return
      wait_trace 30 '^1003 text STOP$'
      if [ "$scenario" = loader-classic ]; then
        # The probing's first dot comes a second in: the scanner has taken the
        # upgrade request by then and is away, restarting into its boot ROM.
        wait_trace 60 'Obtaining scanner data'
        wait_trace 10 '^1055 append \.$'
      else
        wait_trace 60 '^1047 text Block 1 of 1 . [1-9][0-9]?%'
      fi
      press Return  # STOP
      wait_trace 10 '^1003 text FLASH$'
      wait_trace 10 'stays in its boot loader'
      press alt+x
      wait_program_end 10
      sleep 3  # the loader drops the stopped transfer

      e2e_start_program
      wait_trace 60 "The scanner answers as its $loader_name"
      wait_trace 10 '^1003 enabled 1$'
      sleep 0.5
      press Return
      wait_trace 30 '^1003 text STOP$'
      wait_trace 120 '==== Download completed successfully ===='
      wait_trace 60 '^1055 append 3\.07\.001$'
      wait_trace 60 '^1003 text FLASH$'
      wait_trace 30 '^2 enabled 1$'
      press alt+x
      wait_program_end 10
      ;;
    replug)
      e2e_start_program
      wait_trace 30 'Click the <<FLASH>> button'
      wait_trace 10 '^1025 (text|append) .*KD6415'
      kill -USR1 "$scanner_pid"
      wait_trace 10 'has gone from the port'
      wait_trace 5 '^1025 text $'
      [ "$(grep_count 'Searching for device')" -eq 1 ] || fail "identified again while unplugged"
      kill -USR2 "$scanner_pid"
      wait_count 30 2 'Searching for device'
      wait_count 30 2 'connected with device'
      [ "$(grep -E '^1025 (text|append) ' "$trace" | tail -n 1 | grep -c KD6415)" -eq 1 ] || fail "no device information"
      press alt+x
      wait_program_end 10
      ;;
  esac
  [ "$status" -eq 0 ] || fail "exit code $status"
}

if [ "${1:-}" = "--on-display" ]; then
  scenario="$2" work="$3" scanner_pid="$4" loader_name="${5:-}"
  on_display
  exit 0
fi

scenario="$1"
program="$2"
scanner="$3"
e2e_need_tools xvfb-run xdotool
e2e_setup "$program"
trap 'e2e_stop_scanner; rm -rf "$work"' EXIT

loader_name=""
case "$scenario" in
  close-during-erase)
    "$scanner" --make-loaders "$work/program" >/dev/null
    package KD5310 appl:4096
    e2e_start_scanner --loader classic --pace --erase-ms 6000 --erase-period 500 --program-ms 3000 \
      --new-version 3.07.001
    ;;
  hid)
    package KD6415 appl:4096
    e2e_start_scanner --loader command --usb-com --usb-mode hid
    ;;
  loader-classic)
    "$scanner" --make-loaders "$work/program" >/dev/null
    package KD5310 appl:4096
    loader_name="boot ROM"
    # Away for 2.5 s while it restarts into its boot ROM: STOP lands while the
    # program probes for it.
    e2e_start_scanner --loader classic --pace --restart-absent 2500 --new-version 3.07.001
    ;;
  loader-command)
    package KD6415 appl:65536
    loader_name="text-command boot loader"
    e2e_start_scanner --loader command --usb-com --pace --new-version 3.07.001
    ;;
  loader-usbv1)
    package KD6452 appl:65536
    loader_name="USB V1 loader"
    e2e_start_scanner --loader usbv1 --usb-com --pace --new-version 3.07.001
    ;;
  replug)
    package KD6415 appl:4096
    e2e_start_scanner --loader command --usb-com
    ;;
  *)
    echo "unknown scenario: $scenario" >&2
    exit 2
    ;;
esac

unset QT_QPA_PLATFORM WAYLAND_DISPLAY
xvfb-run -a -s "-screen 0 1024x768x24" "$0" --on-display "$scenario" "$work" "$scanner_pid" "$loader_name"
e2e_stop_scanner

summary="$work/device/record/summary.txt"
case "$scenario" in
  close-during-erase)
    # Erased, programmed, and restarted into its application.
    grep -q '^blocks 1$' "$summary" || fail "the scanner did not store the block"
    grep -q '^restarts 2$' "$summary" || fail "the scanner did not finish its programming and restart"
    grep -q '^state application' "$summary" || fail "the scanner is not back in its application"
    ;;
  hid)
    # The record is written once the scanner has taken something.
    [ ! -f "$summary" ] || grep -q '^blocks 0$' "$summary" || fail "something was sent"
    ;;
  loader-*)
    grep -q '^blocks 1$' "$summary" || fail "the scanner did not take the block once"
    grep -q '^state application' "$summary" || fail "the scanner is not back in its application"
    ;;
esac
echo "PASS: $scenario"
