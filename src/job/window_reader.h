#pragma once
// The main window as a reader of the run: the log pane's texts, the progress
// bar and FLASH's caption follow the events. It writes through the window
// interface, whose implementations apply a change at once in their model and
// show it on the UI thread, so it never waits for that thread.
#include "job/upgrade_job.h"

namespace tolvar {

// Reads into `job.window` while it is set.
RunEvents::Reader WindowReader(UpgradeJob& job);

// What the scanner does while it writes its flash in `phase`, in the bar's words.
const char* FlashWords(UpgradePhase phase);

}  // namespace tolvar
