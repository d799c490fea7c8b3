#pragma once
// The TOLVAR_USB_DEVICES file: the USB devices a test shows as present.
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_files.h"

namespace tolvar::sim {
class VirtualScanner;
}

namespace tolvar::test {

// Set in the environment for its lifetime. Safe to rewrite from another
// thread (a clock hook on the worker) while the code under test reads it.
class UsbDevicesFile {
 public:
  // One device interface path a line.
  explicit UsbDevicesFile(const std::vector<std::string>& paths = {});

  void Write(const std::vector<std::string>& paths);
  void WriteRaw(const std::string& content);
  // One device in `mode` (sim::kUsbCom, kUsbPipe, kUsbHid), or none for
  // sim::kUsbAbsent; the file is left alone while the mode stays.
  void Show(int mode);
  // Shows what the model shows at the process clock's time.
  void Follow(sim::VirtualScanner& scanner);
  const std::string& Path() const { return file_.Path(); }

 private:
  static constexpr int kUnknown = -100;
  std::mutex mutex_;
  EnvFile file_;
  int shown_ = kUnknown;
};

}  // namespace tolvar::test
