#pragma once
// The one scanner a run is pinned to (--usb-path, --tty): from then on every
// list of serial ports and USB devices the program makes, and the data pipe
// it opens, show that scanner alone. It is followed across its restarts by
// where it is plugged in, never by "the first device with these ids".
// Set once at start-up, before any thread; read-only afterwards.
#include <string>

namespace tolvar {

struct DevicePin {
  std::string usbPath;  // USB port path, as udev names the device ("1-1.3")
  std::string tty;      // a serial port's device node ("/dev/ttyUSB0")
  bool Any() const { return !usbPath.empty() || !tty.empty(); }
};

void PinDevices(const DevicePin& pin);
const DevicePin& PinnedDevice();

}  // namespace tolvar
