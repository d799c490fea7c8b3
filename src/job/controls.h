#pragma once
// Groups of the main window's controls that the job, identification and the
// readiness check switch together.
#include "job/upgrade_job.h"

namespace tolvar {

// Around a job: the port list, the product list (hidden again), " >>> " and
// Exit; for loader family 3 also the two program radio buttons.
void EnableJobControls(UpgradeJob& job, bool enable);
// While identification talks to the device.
void EnableDialogControls(UpgradeJob& job, bool enable);
// Shows the device information (and hides the product list), or hides both.
void ShowDeviceInfo(UpgradeJob& job, bool show);

}  // namespace tolvar
