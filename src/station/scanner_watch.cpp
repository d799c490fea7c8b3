/*
 * Reports which scanners are plugged in and at which USB path. When UsbDevicesFilePath() is not
 * empty, no udev handles are made, so Fd() is -1 and the station polls every 200 ms. Otherwise a
 * netlink monitor, filtered to USB devices and tty nodes, wakes the station, with a 1000 ms rescan
 * as a fallback. Scan() lists the devices afresh each time through AllUsbDevices.
 */
#include "station/scanner_watch.h"

#include "discovery/port_discovery.h"
#include "platform/usb_devices.h"

namespace tolvar {

namespace {

constexpr int kHookPollMs = 200;     // the device list file is read this often
constexpr int kUdevRescanMs = 1000;  // and udev's list, should a report be missed

}  // namespace

ScannerWatch::ScannerWatch() {
  if (!UsbDevicesFilePath().empty()) return;
  udev_ = udev_new();
  if (!udev_) return;
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (monitor_) {
    udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device");
    udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr);
    // A monitor that cannot receive is dropped, which leaves Fd() at -1 and PollMs() at 200.
    if (udev_monitor_enable_receiving(monitor_) != 0) {
      udev_monitor_unref(monitor_);
      monitor_ = nullptr;
    }
  }
}

ScannerWatch::~ScannerWatch() {
  if (monitor_) udev_monitor_unref(monitor_);
  if (udev_) udev_unref(udev_);
}

int ScannerWatch::Fd() const { return monitor_ ? udev_monitor_get_fd(monitor_) : -1; }

int ScannerWatch::PollMs() const { return monitor_ ? kUdevRescanMs : kHookPollMs; }

std::vector<PresentScanner> ScannerWatch::Scan() {
  // The reports are thrown away unread; draining them stops the descriptor from staying readable
  // and waking poll() again.
  if (monitor_) {
    while (udev_device* d = udev_monitor_receive_device(monitor_)) udev_device_unref(d);
  }
  std::vector<PresentScanner> present;
  std::vector<UsbDevice> devices;
  AllUsbDevices(devices);
  for (const UsbDevice& d : devices) {
    const UsbMode mode = UsbModeOf(UsbModeOfPath(d.path));
    if (mode == UsbMode::NotUsb || d.portPath.empty()) continue;
    present.push_back(PresentScanner{d.portPath, mode, d.serial});
  }
  return present;
}

}  // namespace tolvar
