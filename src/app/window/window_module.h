#pragma once
// The window's side of the program lives in a module of its own, loaded only
// when there is a display: a run without one (a silent run, a station's run)
// never loads Qt. This header is all the two sides share; it holds no Qt.
#include <functional>
#include <optional>
#include <string>

#include "app/automation/registration.h"
#include "dialog/main_dialog.h"

namespace tolvar {

// What the program hands the module for the main window.
struct MainWindowRun {
  int argc = 0;
  char** argv = nullptr;
  bool silent = false;
  AutomationStart automation;
  // Runs the main dialog on `window` until it closes: `chooser` asks the
  // operator for a file, `run` runs the window's loop, `link` tells the
  // automation object (when one is served) which dialog there is (null
  // once it is gone).
  std::function<void(Window& window, const CZRVuzaradUZDlg::FileChooser& chooser, const std::function<void()>& run,
                     const std::function<void(CZRVuzaradUZDlg*)>& link)>
      runDialog;
};

// The module's entry, by this name (dlsym).
using RunMainWindowFunction = int (*)(MainWindowRun*);
inline constexpr char kRunMainWindow[] = "TolvarRunMainWindow";

}  // namespace tolvar
