#pragma once
// Groups of the main window's controls that identification and the readiness
// check switch together.
#include "job/upgrade_job.h"

namespace tolvar {

// While identification talks to the device.
void EnableDialogControls(UpgradeJob& job, bool enable);
// Shows the device information (and hides the product list), or hides both.
void ShowDeviceInfo(UpgradeJob& job, bool show);
// Sets `bulkToSerial`; the check box always shows it.
void SetBulkToSerial(UpgradeJob& job, int value);

}  // namespace tolvar
