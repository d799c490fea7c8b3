/*
 * Keeps the TOLVAR_USB_DEVICES file, with one path per newline-terminated line. Every write
 * happens under a mutex, so a clock hook on another thread can rewrite it. shown_ caches the mode
 * Show last wrote, so a repeated mode skips the rewrite. WriteRaw resets shown_ to kUnknown, so
 * the next Show always writes.
 */
#include "support/usb_devices_file.h"

#include "platform/clock.h"
#include "sim/virtual_scanner.h"

namespace tolvar::test {

namespace {

std::string Lines(const std::vector<std::string>& paths) {
  std::string text;
  for (const auto& p : paths) text += p + "\n";
  return text;
}

}  // namespace

UsbDevicesFile::UsbDevicesFile(const std::vector<std::string>& paths)
    : file_("TOLVAR_USB_DEVICES", Lines(paths)) {}

void UsbDevicesFile::Write(const std::vector<std::string>& paths) { WriteRaw(Lines(paths)); }

void UsbDevicesFile::WriteRaw(const std::string& content) {
  std::lock_guard<std::mutex> lock(mutex_);
  shown_ = kUnknown;
  file_.Rewrite(content);
}

void UsbDevicesFile::Show(int mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mode == shown_) return;
  shown_ = mode;
  std::string path = sim::UsbDevicePath(mode);
  file_.Rewrite(path.empty() ? "" : path + "\n");
}

void UsbDevicesFile::Follow(sim::VirtualScanner& scanner) { Show(scanner.UsbModeAt(NowMs())); }

}  // namespace tolvar::test
