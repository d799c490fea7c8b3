#pragma once
// Shared pieces of the discovery tests: a TOLVAR_USB_DEVICES file and a
// virtual scanner attached to a COM port.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "job/upgrade_job.h"
#include "platform/clock.h"
#include "sim/inprocess_link.h"
#include "sim/virtual_scanner.h"
#include "support/process_state.h"
#include "support/pty.h"

namespace tolvar::test {

// A temporary TOLVAR_USB_DEVICES file, set in the environment for its
// lifetime.
class UsbDevicesFile {
 public:
  explicit UsbDevicesFile(const std::vector<std::string>& paths = {}) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/usbdevices-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd >= 0) {
      close(fd);
      path_ = pattern;
    }
    Write(paths);
    env_ = std::make_unique<ScopedEnvVar>("TOLVAR_USB_DEVICES", path_);
  }
  ~UsbDevicesFile() {
    env_.reset();
    if (!path_.empty()) unlink(path_.c_str());
  }
  UsbDevicesFile(const UsbDevicesFile&) = delete;
  UsbDevicesFile& operator=(const UsbDevicesFile&) = delete;

  void Write(const std::vector<std::string>& paths) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    for (const auto& p : paths) out << p << "\n";
  }
  void WriteRaw(const std::string& content) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << content;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<ScopedEnvVar> env_;
};

// A virtual scanner on COM`port` (7 unless told), shown on USB in its
// configured mode.
struct Attached {
  explicit Attached(const sim::ScannerConfig& config, int port = 7)
      : scanner(config), link(scanner, port), usb({sim::UsbDevicePath(config.usbMode)}) {}
  sim::VirtualScanner scanner;
  sim::InProcessLink link;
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
