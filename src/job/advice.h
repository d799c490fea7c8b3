#pragma once
// Plain words beside the system's own texts: after a cryptic line of the log
// pane (a USB mode, the probing, a file for another product, a failed or
// stopped job, a scanner that did not come back), one line that says what
// happened and what to do. A reader of the run; the main dialog subscribes
// it, so that the logic's own tests see the system's texts alone.
#include <string>

#include "job/upgrade_job.h"

namespace tolvar {

RunEvents::Reader AdviceReader(UpgradeJob& job);

// The job runs the classic protocol (boot ROM and proxy loader).
bool UsesClassicProtocol(const UpgradeJob& job);
// How long the job's first probe for the scanner's loader lasts at most, in
// words ("0:50"); "" when it waits without a limit (the data pipe).
std::string ProbeDuration(const UpgradeJob& job);

// What the window says when it is asked to close while the scanner writes
// its flash: what the scanner does and how long it may still take.
std::string CloseAfterFlashNotice(const UpgradeJob& job);

}  // namespace tolvar
