#pragma once
// --list: every scanner present, one line (or JSON object) each.
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/json_lines.h"

namespace tolvar {

struct ListedScanner {
  std::string port;     // "COM65"; "" for a scanner without a tty
  std::string node;     // "/dev/ttyACM0"
  std::string usbMode;  // "COM", "data pipe", "HID keyboard", "not USB"
  std::string usbPath, usbSerial;
  // From identification, for a scanner on a port that answered.
  std::string model, firmwareVersion, serial;
  std::string note;  // why it was not identified, "" when it was
};

// Finds them. A port is only asked for its identification (at 115200); a
// port another program holds is listed as busy. `onlyUsbPath` / `onlyTty`
// keep the scanner plugged in there alone.
std::vector<ListedScanner> ListScanners(const std::string& onlyUsbPath = {}, const std::string& onlyTty = {});

// The command: 0 when at least one scanner is listed, 101 when none.
int RunList(const CommandLine& cl, JsonLines* json);

}  // namespace tolvar
