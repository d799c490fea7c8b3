#pragma once
// The station window's entry in the window module (see window_module.h):
// what the program hands it. Like window_module.h it holds no Qt.
#include <functional>
#include <string>

#include "station/station.h"

namespace tolvar {

struct StationWindowRun {
  int argc = 0;
  char** argv = nullptr;
  std::string firmware;  // the file every scanner gets, to show
  // Runs the station's loop on `display` until it ends and returns its exit
  // code. The module calls it on a thread of its own; `interrupts` counts
  // Ctrl-C and the operator's closing of the window alike.
  std::function<int(StationDisplay& display, StationInterrupts& interrupts)> runStation;
};

// The module's entry, by this name (dlsym): the station window until the
// station has ended and the window is closed; the station's exit code.
using RunStationWindowFunction = int (*)(StationWindowRun*);
inline constexpr char kRunStationWindow[] = "TolvarRunStation";

}  // namespace tolvar
