#pragma once
// The operator's side of identification: what is attached to the chosen
// port, shown in the dialog and kept in the job.
#include "job/upgrade_job.h"

namespace tolvar {

// 1 when the device was identified, 0 otherwise. Only one identification
// runs at a time.
int IdentifyDevice(UpgradeJob& job);
// The job's loader family from the settings' hardware name.
void SetLoaderFamily(UpgradeJob& job);
// Sets `bulkToSerial`; the check box always shows it.
void SetBulkToSerial(UpgradeJob& job, int value);

}  // namespace tolvar
