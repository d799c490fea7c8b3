#pragma once
// The present USB devices as device interface paths
// "usb#vid_xxxx&pid_yyyy#<serial or bus-port>", in lower case, so that the
// scanner's modes are told apart by substrings of the path.
#include <string>
#include <vector>

namespace tolvar {

struct UsbDevice {
  std::string path;      // the interface path, "usb#vid_5a7e&pid_4d12#..."
  std::string portPath;  // where it is plugged in ("1-1.3"), "" when unknown
  std::string serial;    // its USB serial number, "" when it has none
};

// The present USB devices in enumeration order; with TOLVAR_USB_DEVICES set,
// that file's lines, each a path optionally followed by a tab and the USB
// port path. In a pinned run only the devices at the pinned USB port path
// (a pinned serial port's USB device; all, for a port that is not on USB).
// 0, or -1 when the list cannot be read.
int ListUsbDevices(std::vector<UsbDevice>& devices);
// The same, whatever the pin.
int AllUsbDevices(std::vector<UsbDevice>& devices);
// The USB port path the run is pinned to; "" when none.
std::string PinnedUsbPath();

// Fills `paths` with the present USB devices in enumeration order. With
// TOLVAR_USB_DEVICES set, that file lists them (one path a line, read afresh
// at every call; a missing file means no device). Returns 0, or -1 when the
// system's device list (or that file) cannot be read.
int ListUsbDevicePaths(std::vector<std::string>& paths);

// The file named by TOLVAR_USB_DEVICES, or "" when it is unset or empty.
std::string UsbDevicesFilePath();

// Reads a device list file: one device a line (its path, then optionally a
// tab and its USB port path), blank lines skipped, a trailing CR dropped. A
// missing file gives none; 0, or -1 when the file is there but cannot be read.
int ReadUsbDevicesFile(const std::string& path, std::vector<UsbDevice>& devices);

}  // namespace tolvar
