#pragma once
// What a silent run prints: every text of the log pane on standard output as
// it arrives (without its carriage returns; job.silentLog, standard error when
// standard output carries JSON), and the transfer's progress line
// on a terminal's standard error (job.progress), kept off that text.
#include "job/upgrade_job.h"

namespace tolvar {

// Reads while `job.silent` is set.
RunEvents::Reader SilentOutputReader(UpgradeJob& job);

}  // namespace tolvar
