#pragma once
// Every code the program can end with, with its one-word outcome and its
// meaning: the one table that --help, the JSON result line, the README and
// the man page tell.
#include <string>
#include <vector>

namespace tolvar {

// Codes the program adds to a silent run's (job/upgrade_job.h, ExitCode).
enum class ProgramExit : int {
  Done = 0,
  Usage = 2,              // a switch is wrong, or there is no display for the window
  Current = 105,          // --check: the scanner already runs the file's version
  SeveralScanners = 106,  // more than one scanner and no --usb-path or --tty to pick one
  StationFailures = 107,  // --station: not every scanner was upgraded
  RecordUnreadable = 108, // --history: the upgrade record cannot be read
};

struct ExitCodeRow {
  int code;
  const char* outcome;  // one word or two, for scripts
  const char* meaning;  // for people
};

const std::vector<ExitCodeRow>& ExitCodeTable();
// The outcome word of a code ("failed" for one the table does not hold).
std::string OutcomeOf(int code);

}  // namespace tolvar
