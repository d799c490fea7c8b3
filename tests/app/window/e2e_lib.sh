# Shared by the window's end-to-end scripts: a work folder with the program,
# the virtual-scanner program beside it, the program on the virtual display,
# and waiting for what the window shows (its TOLVAR_WINDOW_TRACE lines).
# shellcheck shell=bash

# Fails the test, showing what the window and the programs said.
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/trace* "$work"/program*.err "$work/device/scanner.err" "$work/device/record/summary.txt"; do
    [ -f "$f" ] || continue
    echo "--- $f:" >&2
    cat "$f" >&2
  done
  exit 1
}

# Skips the test (exit 77) when one of the tools is missing.
e2e_need_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool is not installed (scripts/common.sh installs it)"
      exit 77
    fi
  done
}

# Waits until a virtual scanner has printed that it is ready into $1; shows
# its standard error ($2) when it does not.
e2e_wait_ready() {
  for _ in $(seq 100); do
    grep -q ' ready$' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$2" >&2
  return 1
}

# The work folder ($work): program/ holds the program (with a settings file
# and files a test adds), device/ the scanner's files.
e2e_setup() {
  local program="$1"
  work="$(mktemp -d "${TMPDIR:-/tmp}/tolvar-window-e2e.XXXXXX")"
  mkdir -p "$work/program" "$work/cwd" "$work/tmp" "$work/device/record"
  cp "$program" "$work/program/"
}

# The virtual scanner with the given flags, writing the hook files into
# device/; waits until it is ready.
e2e_start_scanner() {
  "$scanner" "$@" --serialcomm "$work/device/serialcomm" --usb-devices "$work/device/usb-devices" \
    --pipe "$work/device/pipe.sock" --record "$work/device/record" \
    >"$work/device/scanner.out" 2>"$work/device/scanner.err" &
  scanner_pid=$!
  e2e_wait_ready "$work/device/scanner.out" "$work/device/scanner.err"
}

e2e_stop_scanner() {
  if [ -n "${scanner_pid:-}" ]; then
    kill -TERM "$scanner_pid" 2>/dev/null || true
    wait "$scanner_pid" 2>/dev/null || true
    scanner_pid=""
  fi
}

# (On the display.) Starts the program with its own trace file
# ($work/trace.<n>, in $trace) and waits for its window ($window).
e2e_start_program() {
  runs=$((${runs:-0} + 1))
  trace="$work/trace.$runs"
  (
    cd "$work/cwd"
    TOLVAR_WINDOW_TRACE="$trace" TOLVAR_SERIALCOMM="$work/device/serialcomm" \
      TOLVAR_USB_DEVICES="$work/device/usb-devices" TOLVAR_USB_PIPE="$work/device/pipe.sock" \
      TMPDIR="$work/tmp" XDG_DATA_HOME="$work/data" \
      exec "$work/program/ZRVuzaradUZ" >"$work/program.$runs.out" 2>"$work/program.$runs.err"
  ) &
  program_pid=$!
  window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Tolvar Mobile Scanner v3\.3$' | head -n 1) ||
    fail "no window named \"Tolvar Mobile Scanner v3.3\""
}

# Waits up to $1 seconds for a line matching $2 in the trace.
wait_trace() {
  local seconds=$1 pattern=$2
  for _ in $(seq $((seconds * 10))); do
    grep -qE -- "$pattern" "$trace" 2>/dev/null && return 0
    kill -0 "$program_pid" 2>/dev/null || fail "the program ended early, waiting for: $pattern"
    sleep 0.1
  done
  fail "not seen within $seconds s: $pattern"
}

# Waits up to $1 seconds until $2 lines match $3.
wait_count() {
  local seconds=$1 count=$2 pattern=$3
  for _ in $(seq $((seconds * 10))); do
    [ "$(grep -cE -- "$pattern" "$trace" 2>/dev/null || true)" -ge "$count" ] && return 0
    kill -0 "$program_pid" 2>/dev/null || fail "the program ended early, waiting for: $count x $pattern"
    sleep 0.1
  done
  fail "not seen $count times within $seconds s: $pattern"
}

# The keys, typed into the program's window.
press() {
  xdotool windowfocus --sync "$window"
  xdotool key --clearmodifiers "$@"
}

# Waits up to $1 seconds for the program to end; its exit code in $status.
wait_program_end() {
  local seconds=$1
  for _ in $(seq $((seconds * 10))); do
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$program_pid" 2>/dev/null && fail "the program did not end within $seconds s"
  status=0
  wait "$program_pid" || status=$?
}
