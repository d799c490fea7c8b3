#pragma once
// The FLASH button and the inputs that a job disables while it runs.
#include "job/upgrade_job.h"

namespace tolvar {

// Around a job: the port list, the product list (hidden again), " >>> " and
// Exit; for loader family 3 also the two program radio buttons.
void EnableJobControls(UpgradeJob& job, bool enable);
// FLASH: starts a job with the inputs disabled, or, while one runs (the
// button reads STOP), stops it and gives the inputs back.
void PressFlash(UpgradeJob& job);

}  // namespace tolvar
