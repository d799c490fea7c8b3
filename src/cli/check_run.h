#pragma once
// --check [FILE]: a silent run up to the readiness check and no further.
// Nothing goes to the scanner beyond identification, the settings file is
// not rewritten and no upgrade log is touched.
#include <string>

#include "cli/command_line.h"
#include "cli/json_lines.h"
#include "job/run_events.h"

namespace tolvar {

struct CheckVerdict {
  int code = 0;         // 0 would upgrade, 105 current, 104 / 101 / 102 as a silent run
  std::string outcome;  // "would upgrade", "current", "does not suit", "damaged", ...
  std::string message;  // one line for people
  ScannerIdentified scanner;
  FileChecked file;
};

// Runs the check on a window without a display. `events`, when given, also
// gets the run's events (for JSON).
CheckVerdict CheckUpgrade(const CommandLine& cl, const RunEvents::Reader& events = {});

int RunCheck(const CommandLine& cl, JsonLines* json);

}  // namespace tolvar
