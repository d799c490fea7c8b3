#pragma once
// After an identification that did not identify the scanner, in the window:
// a scanner left in one of its loaders by an interrupted upgrade is found
// and finished with that loader's protocol and the product the settings kept;
// otherwise FLASH is enabled only when an upgrade could start.
#include <string>

#include "job/upgrade_job.h"

namespace tolvar {

// `savedHardwareName`: the product before identification fell back on the
// product list.
void AfterUnidentified(UpgradeJob& job, const std::string& savedHardwareName);

}  // namespace tolvar
