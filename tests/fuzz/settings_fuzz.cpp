// Fuzzes the settings reader and writer with arbitrary file contents. Built
// only with clang and TOLVAR_FUZZ=ON; see CMakeLists.txt in this folder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "settings/ini_text.h"
#include "settings/settings_file.h"

namespace {

using tolvar::IniText;
using tolvar::SettingsRecord;

std::string_view FieldText(const char* field, size_t size) {
  return std::string_view(field, strnlen(field, size));
}

// A record text from the input. "[" is left out: a plain "[...]" starts a
// section on the next read by design, so such texts do not read back.
void Fill(char* field, size_t size, std::string_view from) {
  std::memset(field, 0, size);
  size_t n = 0;
  for (char c : from) {
    if (n + 1 >= size || c == '\0') break;
    field[n++] = c == '[' ? '(' : c;
  }
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Loading: whatever the text, the fields stay terminated.
  SettingsRecord record;
  std::memset(&record, 0, sizeof record);
  tolvar::ReadSettingsText(text, record);
  Check(strnlen(record.hardwareName, sizeof record.hardwareName) < sizeof record.hardwareName);
  Check(strnlen(record.firmwareFile, sizeof record.firmwareFile) < sizeof record.firmwareFile);

  // The library on the text's own sections, reading and then editing them
  // (edits can leave index entries behind that no longer match the text).
  IniText ini;
  Check(ini.SetText(text));
  int count = ini.IndexSections();
  std::string value;
  char buffer[32];
  int number = 0;
  const std::string_view keys[] = {"Baudrate", "HARDNAME", "FILE", "k"};
  for (int i = 0; i < count && i < 8; ++i) {
    std::string name(ini.Sections().Name(i));
    for (std::string_view key : keys) {
      ini.ReadRawValue(name, key, value);
      std::memset(buffer, 0, sizeof buffer);
      ini.ReadString(name, key, buffer, sizeof buffer);
      Check(buffer[sizeof buffer - 1] == '\0');
      ini.ReadInteger(name, key, number);
    }
    std::string_view piece = std::string_view(text).substr(size * static_cast<size_t>(i) / 8);
    piece = piece.substr(0, std::min(piece.find('\0'), size_t{300}));
    int before = ini.Length();
    int after = ini.WriteValue(name, keys[i % 4], piece, static_cast<int>(piece.size()));
    if (name.empty()) {
      Check(after == -1 && ini.Length() == before);
    } else {
      Check(after == ini.Length() && (after >= before || !piece.empty()));
    }
    ini.ReadRawValue(name, keys[(i + 1) % 4], value);
  }

  // Saving into the text always succeeds and can be read again.
  std::string edited = text;
  Check(tolvar::WriteSettingsText(edited, record) == tolvar::kSettingsDone);
  SettingsRecord again;
  std::memset(&again, 0, sizeof again);
  tolvar::ReadSettingsText(edited, again);

  // A record made from the input, saved into a fresh text, reads back.
  SettingsRecord made;
  std::memset(&made, 0, sizeof made);
  made.baudRate = static_cast<int>(size * 2654435761u);
  made.mirror = size > 0 ? static_cast<signed char>(data[0]) : 0;
  Fill(made.hardwareName, sizeof made.hardwareName, std::string_view(text).substr(0, size / 4));
  Fill(made.firmwareFile, sizeof made.firmwareFile, std::string_view(text).substr(size / 4));
  std::string fresh;
  Check(tolvar::WriteSettingsText(fresh, made) == tolvar::kSettingsDone);
  SettingsRecord back;
  std::memset(&back, 0, sizeof back);
  tolvar::ReadSettingsText(fresh, back);
  Check(back.baudRate == made.baudRate && back.mirror == made.mirror);
  Check(FieldText(back.hardwareName, sizeof back.hardwareName) ==
        FieldText(made.hardwareName, sizeof made.hardwareName));
  Check(FieldText(back.firmwareFile, sizeof back.firmwareFile) ==
        FieldText(made.firmwareFile, sizeof made.firmwareFile));
  return 0;
}
