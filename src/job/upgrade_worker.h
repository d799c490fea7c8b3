#pragma once
// Runs one upgrade job on a worker thread: every block of the chosen file is
// sent by the upgrader of the device's loader family.
#include "job/upgrade_job.h"

namespace tolvar {

// The chosen file is a package that did not read cleanly or holds no block:
// nothing of it may reach the device.
bool ChosenPackageUnfit(const UpgradeJob& job);

// Starts the worker and the monitor timer (UI thread).
void StartUpgrade(UpgradeJob& job);
// Ends the running job at once (UI thread).
void StopUpgrade(UpgradeJob& job);
// Around a job: the port list, the product list (hidden again), " >>> " and
// Exit; for the text-command loaders also the program choice.
void EnableJobControls(UpgradeJob& job, bool enable);
// FLASH: starts a job with the inputs disabled, or, while one runs (the
// button reads STOP), stops it and gives the inputs back.
void PressFlash(UpgradeJob& job);
// Gives workers that were stopped a moment to end, so that a new job or
// identification finds the port, the data pipe and the upgrade log free.
void AwaitStoppedWorkers(UpgradeJob& job);
// Ends a silent run with `code`; does nothing outside silent runs. Returns
// true when it did end the run.
bool EndSilentRun(UpgradeJob& job, int code);
inline bool EndSilentRun(UpgradeJob& job, ExitCode code) { return EndSilentRun(job, ToInt(code)); }
// The reported device is a KD6415 whose firmware predates 3.06.044.
bool HasOldFirmware();
// The scanner writes its flash now (the running block's Configuring stage):
// nothing may interrupt the job until it is over.
bool WritingFlash(const UpgradeJob& job);
// The worker's exit code: kWorkerDone once it has ended, 0 while it runs.
int WorkerExitCode(const UpgradeJob& job);
// A worker was started and has not ended yet.
bool WorkerAlive(const UpgradeJob& job);

}  // namespace tolvar
