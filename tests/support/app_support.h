#pragma once
// Pieces shared by the dialog, monitor and readiness tests: a virtual clock
// that lets a test follow every sleep, a TOLVAR_USB_DEVICES file that can
// track a scanner model's USB mode, and the process-wide values put back.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "job/upgrade_job.h"
#include "platform/clock.h"
#include "sim/virtual_scanner.h"
#include "support/process_state.h"
#include "support/pty.h"

namespace tolvar::test {

// A temporary TOLVAR_USB_DEVICES file, set in the environment for its
// lifetime; it starts with no device present.
class UsbList {
 public:
  UsbList() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/app-usb-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd >= 0) {
      close(fd);
      path_ = pattern;
    }
    env_ = std::make_unique<ScopedEnvVar>("TOLVAR_USB_DEVICES", path_);
  }
  ~UsbList() {
    env_.reset();
    if (!path_.empty()) unlink(path_.c_str());
  }
  UsbList(const UsbList&) = delete;
  UsbList& operator=(const UsbList&) = delete;

  // One device in `mode` (sim::kUsbCom, kUsbPipe, kUsbHid), or none for
  // sim::kUsbAbsent.
  void Show(int mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode == shown_) return;
    shown_ = mode;
    std::string line = sim::UsbDevicePath(mode);
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    if (!line.empty()) out << line << "\n";
  }
  void WriteRaw(const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_ = -100;
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Shows what the model shows at the process clock's time.
  void Follow(sim::VirtualScanner& scanner) { Show(scanner.UsbModeAt(tolvar::NowMs())); }

 private:
  std::mutex mutex_;
  std::string path_;
  int shown_ = -100;
  std::unique_ptr<ScopedEnvVar> env_;
};

}  // namespace tolvar::test
