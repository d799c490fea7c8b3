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

// Finds them (those of a pinned run only). With `identify`, a port is asked
// for its identification (at 115200) and nothing else; a port another
// program holds is listed as busy. Without, nothing is sent at all.
std::vector<ListedScanner> ListScanners(bool identify);

// Before a silent run or a check that is not pinned: with more than one
// scanner present nothing may be upgraded. Names them (on standard error, or
// as "scanner" objects) and returns 106; 0 when there is one or none.
int RefuseSeveralScanners(JsonLines* json);

// The command: 0 when at least one scanner is listed, 101 when none.
int RunList(const CommandLine& cl, JsonLines* json);

}  // namespace tolvar
