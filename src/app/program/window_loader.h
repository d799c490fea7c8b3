#pragma once
// Finds and loads the window module (libtolvar-window.so): beside the
// program, in the installed program's library folder, or in the folder it
// was built in.
#include <string>

#include "app/window/station_window_module.h"
#include "app/window/window_module.h"

namespace tolvar {

// The module's entry `name`, or null with the reason in `why`.
void* LoadWindowModuleEntry(const char* name, std::string* why);

// The main window's entry and the station window's, or null with the reason in `why`.
RunMainWindowFunction LoadMainWindow(std::string* why);
RunStationWindowFunction LoadStationWindow(std::string* why);

}  // namespace tolvar
