#pragma once
// Between identification and FLASH: does the chosen file suit the product,
// what should the operator still check, and may FLASH be pressed.
#include <string>
#include <vector>

#include "job/upgrade_job.h"

namespace tolvar {

// Chooses `port` among the listed ports: the first that answers '!' at 115200.
void ProbeListedPorts(UpgradeJob& job);
// Reads the chosen file's trailer (and extracts a package's blocks).
void LoadChosenFile(UpgradeJob& job);
// Selects the product entry that names the saved hardware name.
void SelectSavedProduct(UpgradeJob& job);
// What the check makes of the chosen file (read afresh) for the job's
// hardware name, without a word to the operator: true when an upgrade could
// start with it.
bool FileAllowsUpgrade(UpgradeJob& job);
// The check itself: guidance lines, options, FLASH. A silent run whose check
// passes starts the upgrade.
void CheckReadiness(UpgradeJob& job);
// 1: the file's first word fits the hardware name weakly (mismatch warning),
// 0: it fits, -1: it does not fit (or cannot be read).
int CheckPlainFirmware(const std::string& path, const char* hardwareName);
// Every hardware name whose plain-file signature CheckPlainFirmware knows.
const std::vector<std::string>& SignatureModels();

}  // namespace tolvar
