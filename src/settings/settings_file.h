#pragma once
// The settings file "TolvarMobileScannerFirmware_CFG.ini": section
// "LAST_DEVICE" with "Baudrate", "Mirror", "HARDNAME" and "FILE". Loading
// reads what it can; saving edits the file's text and keeps every other line.
#include <string>

#include "settings/settings_record.h"

namespace tolvar {

// What loading and saving return (integers, as every caller takes them).
enum SettingsResult : int {
  kSettingsFileError = 100,      // cannot be opened / written
  kSettingsValueRejected = 111,  // a value could not be set
  kSettingsDone = 120,
};

inline constexpr char kSettingsFileName[] = "TolvarMobileScannerFirmware_CFG.ini";
inline constexpr char kSettingsSection[] = "LAST_DEVICE";

// SettingsFolder() joined with the file name.
std::string SettingsFilePath();

// 120 when the file was read (fields whose key is missing or malformed keep
// their values), 100 when it cannot be opened (the record is unchanged).
int LoadSettings(SettingsRecord& record);
int LoadSettingsFrom(const std::string& path, SettingsRecord& record);

// 120 when written, 111 when a value cannot be set, 100 when the file cannot
// be written. The new text goes to a temporary file in the same folder that
// is renamed over the old one, so a failed save leaves the old file as it was.
int SaveSettings(const SettingsRecord& record);
int SaveSettingsTo(const std::string& path, const SettingsRecord& record);

// The same without files: read the record's fields from a settings text, and
// write them into one (120 or 111; `text` is changed only on 120).
void ReadSettingsText(std::string text, SettingsRecord& record);
int WriteSettingsText(std::string& text, const SettingsRecord& record);

}  // namespace tolvar
