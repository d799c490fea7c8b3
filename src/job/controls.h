#pragma once
// The main window's inputs that a job disables while it runs.
#include "job/upgrade_job.h"

namespace tolvar {

// Around a job: the port list, the product list (hidden again), " >>> " and
// Exit; for loader family 3 also the two program radio buttons.
void EnableJobControls(UpgradeJob& job, bool enable);

}  // namespace tolvar
