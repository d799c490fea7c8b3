#pragma once
// Shared pieces of the identification tests: a virtual scanner attached to a
// COM port and shown on USB.
#include <set>
#include <string>

#include "sim/adapters/in_process.h"
#include "sim/virtual_scanner.h"
#include "support/process_state.h"
#include "support/usb_devices_file.h"

namespace tolvar::test {

// A virtual scanner on COM`port` (7 unless told), shown on USB in its
// configured mode.
struct Attached {
  explicit Attached(const sim::ScannerConfig& config, int port = 7)
      : scanner(config), link(scanner, port), usb({sim::UsbDevicePath(config.usbMode)}) {}
  sim::VirtualScanner scanner;
  sim::InProcessAdapter link;
  UsbDevicesFile usb;
};

// A scanner that answers at `rates` with the identification `text` (its
// default text when empty).
inline sim::ScannerConfig AnswersAt(std::set<int> rates, std::string text = {}) {
  sim::ScannerConfig c;
  c.appRates = std::move(rates);
  c.identText = std::move(text);
  return c;
}

}  // namespace tolvar::test
