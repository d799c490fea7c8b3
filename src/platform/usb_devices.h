#pragma once
// The present USB devices as device interface paths
// "usb#vid_xxxx&pid_yyyy#<serial or bus-port>", in lower case, so that the
// scanner's modes are told apart by substrings of the path.
#include <string>
#include <vector>

namespace tolvar {

// Fills `paths` with the present USB devices in enumeration order. With
// TOLVAR_USB_DEVICES set, that file lists them (one path a line, read afresh
// at every call; a missing file means no device). Returns 0, or -1 when the
// system's device list (or that file) cannot be read.
int ListUsbDevicePaths(std::vector<std::string>& paths);

// The file named by TOLVAR_USB_DEVICES, or "" when it is unset or empty.
std::string UsbDevicesFilePath();

// Reads a device list file: one path a line, blank lines skipped, a trailing
// CR dropped. A missing file gives none; 0, or -1 when the file is there but
// cannot be read.
int ReadUsbDevicesFile(const std::string& path, std::vector<std::string>& paths);

}  // namespace tolvar
