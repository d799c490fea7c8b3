#pragma once
// What the operator sees of a job: the log pane, the progress bar and the
// outcome messages.
#include <string>

#include "job/upgrade_job.h"

namespace tolvar {

// Puts text into the log pane: replaces its content, or appends (emptying a
// pane of more than 20480 characters first). In silent runs the text also
// goes to standard output. Every reader of the run gets it as it stands.
void AppendLog(UpgradeJob& job, const std::string& text, bool append);

// Appends the outcome message of an upgrade result, and beside it why the
// port did not open when the job's failure says so.
void ShowOutcome(UpgradeJob& job, int result);

// The job has ended with `result` (FLASH reads FLASH again): tells the
// readers, with the exit code a silent run would end with and the version
// read back after the restart ("" when none).
void ReportOutcome(UpgradeJob& job, int result, const std::string& newVersion = {}, bool stopped = false);
// The transfer the monitor showed last has ended (UI thread).
void EndTransfer(UpgradeJob& job);

// Tells the operator why something failed: appends `text` as a line of the
// log pane and writes it to standard error, whatever the kind of run. An
// empty text does nothing.
void ExplainInLog(UpgradeJob& job, const std::string& text);

// One plain line beside the system's own texts (what happened, what to do):
// appended to the log pane on a line of its own, or in a silent run written
// to standard error only, so that standard output keeps the system's texts
// alone. An empty text does nothing.
void Advise(UpgradeJob& job, const std::string& text);

// The monitor timer's handler (UI thread).
void OnMonitorTimer(UpgradeJob& job, unsigned timerId);

}  // namespace tolvar
