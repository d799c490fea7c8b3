#pragma once
// Which scanners are plugged in, by where: the station's view of USB. On a
// real system udev tells it when something changes; under the test hooks it
// reads the device list file again every 200 ms.
#include <libudev.h>

#include <string>
#include <vector>

#include "job/run_events.h"

namespace tolvar {

struct PresentScanner {
  std::string usbPath;  // "1-1.3"
  UsbMode mode = UsbMode::NotUsb;
  std::string usbSerial;
};

class ScannerWatch {
 public:
  ScannerWatch();
  ~ScannerWatch();
  ScannerWatch(const ScannerWatch&) = delete;
  ScannerWatch& operator=(const ScannerWatch&) = delete;

  // A descriptor that becomes readable when udev reports a change; -1 under
  // the hooks (poll with PollMs() instead).
  int Fd() const;
  // How long to wait between looks when nothing wakes the station.
  int PollMs() const;
  // Drains udev's reports, then lists the scanners present (in a mode of
  // the scanner's ids) at a known USB port path.
  std::vector<PresentScanner> Scan();

 private:
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

}  // namespace tolvar
