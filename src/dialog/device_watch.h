#pragma once
// What is plugged in, as far as the program cares: the scanner's listed port
// and the present USB devices. The window looks again every so often and
// follows the operator plugging and unplugging scanners.
#include <string>
#include <vector>

namespace tolvar {

struct PlugState {
  std::vector<std::string> ports;  // the port list as port discovery fills it
  std::vector<std::string> usb;    // the present USB devices' paths
  bool operator==(const PlugState&) const = default;
};

// Reads the serial-port map and the USB device list afresh (udev, or the
// test hooks' files).
PlugState LookAtPlugs();

}  // namespace tolvar
