#pragma once
// The upgrade log is overwritten by every run: a recorded run keeps a copy
// of it for its scanner, <folder>/logs/<serial>/<started>-UpgradeLog.log,
// the newest few per scanner.
#include <string>

namespace tolvar {

constexpr int kKeptLogsPerSerial = 20;
constexpr const char* kLogCopySuffix = "-UpgradeLog.log";

// `serial` as a folder name: characters other than letters, digits, '.', '_'
// and '-' become '_'; "unknown" when empty.
std::string SerialFolderName(const std::string& serial);

// Copies `log` to <logFolder>/logs/<SerialFolderName(serial)>/
// <FileNameTime(startedIso)>-UpgradeLog.log (another name when that is taken)
// through a temporary file, then removes that folder's oldest copies beyond
// `keep`. The copy's path, or "" with the reason in `error`.
std::string CopyUpgradeLog(const std::string& log, const std::string& logFolder, const std::string& serial,
                           const std::string& startedIso, int keep, std::string* error);

}  // namespace tolvar
