#pragma once
// Finds and loads the window module (libtolvar-window.so): beside the
// program, in the installed program's library folder, or in the folder it
// was built in.
#include <string>

#include "app/window/window_module.h"

namespace tolvar {

// The module's entry, or null with the reason in `why`.
RunMainWindowFunction LoadMainWindow(std::string* why);

}  // namespace tolvar
