#pragma once
// The program's version, as --version, the JSON output and the upgrade
// record name it.

namespace tolvar {

inline constexpr char kProgramVersion[] = "3.3";
inline constexpr char kVersionLine[] = "Tolvar Mobile Scanner Firmware Upgrade Utility 3.1 (program v3.3)";

}  // namespace tolvar
