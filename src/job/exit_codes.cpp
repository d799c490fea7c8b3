/*
 * Holds the single table of exit codes with their outcome words and meanings. OutcomeOf looks a
 * code up in it and falls back to "failed" for codes it does not hold.
 */
#include "job/exit_codes.h"

namespace tolvar {

const std::vector<ExitCodeRow>& ExitCodeTable() {
  // Built once on the first call and returned by reference, so all callers share one table in this
  // order. Exit statuses reach a POSIX shell modulo 256, which is why 300 shows there as 44.
  static const std::vector<ExitCodeRow> rows = {
      {0, "done",
       "the window was closed; --list listed a scanner; --check would upgrade; --info read a sound file; "
       "--history printed the record"},
      {2, "usage", "a switch is wrong or misses its value, or there is no display for the window"},
      {101, "no scanner", "no scanner on USB in a mode that can be upgraded (none, or in HID keyboard or data-pipe mode)"},
      {102, "port failed", "the port cannot be opened, keeps sending, or no scanner port is listed at all"},
      {103, "refused", "the scanner refused the upgrade request"},
      {104, "not ready",
       "the upgrade could not start: no firmware file, a file for another product, a damaged package, or a "
       "device that did not identify itself (--check, --info: the file does not suit or is not sound)"},
      {105, "current", "--check: the scanner already runs the file's version"},
      {106, "several scanners", "more than one scanner is present and none was picked with --usb-path or --tty"},
      {107, "station failures", "--station: at least one scanner was not upgraded (failed or interrupted)"},
      {108, "record unreadable", "--history: the upgrade record cannot be read"},
      {210, "stopped", "the upgrade was stopped (STOP, or Ctrl-C / SIGTERM during a silent run)"},
      {211, "failed",
       "a block failed (the log says why), or the proxy loader a classic upgrade needs is missing (nothing was sent)"},
      {220, "not back", "upgraded, but the scanner never came back on USB"},
      {221, "no identification", "upgraded and back, but it gave no identification"},
      {300, "upgraded", "upgraded; the scanner came back and answered (the shell sees 44)"},
  };
  return rows;
}

std::string OutcomeOf(int code) {
  // A linear search over the rows; the first row with the code wins.
  for (const ExitCodeRow& row : ExitCodeTable()) {
    if (row.code == code) return row.outcome;
  }
  // A code the table lacks, such as 1, reads as "failed".
  return "failed";
}

}  // namespace tolvar
