#pragma once
// Shared pieces of the discovery tests: a TOLVAR_USB_DEVICES file, the
// process-wide values identification writes, and a job on a headless window
// in virtual time.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "job/upgrade_job.h"
#include "platform/clock.h"
#include "platform/headless_window.h"
#include "support/pty.h"

#include "support/process_state.h"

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

// The job of a dialog on a headless window, in virtual time.
struct JobOnWindow {
  explicit JobOnWindow(int port = 7) {
    job.window = &window;
    job.settings.port = port;
  }
  std::string Log() { return window.GetText(kLogPane); }
  std::string HardwareName() const {
    return std::string(job.settings.hardwareName, strnlen(job.settings.hardwareName, sizeof job.settings.hardwareName));
  }

  SavedProcessValues saved;
  VirtualClock clock;
  ScopedProcessClock scopedClock{clock};
  HeadlessWindow window;
  UpgradeJob job;
};

}  // namespace tolvar::test
