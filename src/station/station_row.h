#pragma once
// One scanner as the station shows it: where it is plugged in, what it is,
// how its run goes and how it ended.
#include <string>

namespace tolvar {

enum class RowState {
  Running,
  Succeeded,    // exit code 300
  Failed,       // any other code
  Interrupted,  // unplugged while its run went on, or the run was killed
};

const char* RowStateName(RowState state);  // "running", "succeeded", ...

struct StationRow {
  int number = 0;  // 1, 2, ... in the order the scanners arrived
  std::string usbPath;
  std::string serial, model, versionBefore, versionAfter;
  std::string phase;  // the run's phase, "" before the first
  int percent = 0;    // of the whole job
  RowState state = RowState::Running;
  int code = 0;          // the run's exit code once it ended
  std::string outcome;   // its outcome word, or why it is interrupted
  bool present = true;   // the scanner is plugged in now
  int pid = 0;           // the run's process
  std::string folder;    // its working folder (settings copy, upgrade log)
};

}  // namespace tolvar
