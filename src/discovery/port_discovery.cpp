/*
 * Decides which serial port belongs to the scanner and which USB mode the scanner is in, from the
 * platform's serial-port map and its USB device paths. IsScannerPort filters map entries,
 * PortListName formats the chosen one, and PortNumberFromName turns that text back into a number,
 * which ListSerialPorts stores. ScanUsbDevices folds every device path through UsbModeOfPath, so
 * the mode is that of the last path that names one.
 */
#include "discovery/port_discovery.h"

#include <climits>
#include <cstring>
#include <vector>

#include "platform/port_map.h"
#include "platform/usb_devices.h"

namespace tolvar {

namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The scanner's USB COM mode: 5a7e:4d12, or 6b1c with a product id ending in
// 02 or 06 (the two other ids that are probed like it).
bool IsScannerComPort(const SerialPortEntry& e) {
  if (e.usbVendor == "5a7e") return e.usbProduct == "4d12";
  // Only the last two characters of a four-character product id count, so any id of that length
  // under this vendor that ends in 02 or 06 matches.
  if (e.usbVendor == "6b1c" && e.usbProduct.size() == 4) {
    std::string tail = e.usbProduct.substr(2);
    return tail == "02" || tail == "06";
  }
  return false;
}

}  // namespace

int UsbModeOfPath(const std::string& path, int mode) {
  if (Contains(path, "vid_5a7e")) {
    if (Contains(path, "pid_4d12")) return 0;
    if (Contains(path, "pid_4e12")) return 1;
    if (Contains(path, "pid_4f12")) return 2;
    return mode;
  }
  if (Contains(path, "vid_6b1c")) {
    size_t pid = path.find("pid_");
    // The 7th and 8th characters from "pid_": the product id's last two digits.
    if (pid == std::string::npos || path.size() < pid + 8) return mode;
    // Skips "pid_" and the first two digits: for a path containing "pid_xx10" the tail is "10",
    // which gives mode 6.
    std::string tail = path.substr(pid + 6, 2);
    if (tail == "02") return 3;
    if (tail == "01") return 4;
    if (tail == "03") return 5;
    if (tail == "10") return 6;
    if (tail == "06") return 7;
  }
  return mode;
}

bool IsScannerPort(const SerialPortEntry& e) {
  // The name is cut at its first NUL; "USB" names give 0 and other non-COM texts give -1, so both
  // are rejected here.
  if (PortNumberFromName(e.portName.substr(0, e.portName.find('\0'))) <= 0) return false;
  return Contains(e.deviceName, "com0com") || Contains(e.deviceName, "COM0COM") || (e.fromSystem && IsScannerComPort(e));
}

std::string PortListName(const SerialPortEntry& e) {
  std::string shown = e.portName.substr(0, e.portName.find('\0'));
  if (e.fromSystem) {
    std::string node = e.devicePath;
    if (node.compare(0, 5, "/dev/") == 0) node = node.substr(5);
    shown += " (" + node + ")";
  }
  return shown;
}

void ListSerialPorts(int& discoveredPort, std::vector<std::string>& portList) {
  for (const SerialPortEntry& e : SerialPortMap()) {
    if (!IsScannerPort(e)) continue;
    const std::string shown = PortListName(e);
    portList.push_back(shown);
    // The shown text still parses, because digit reading stops at the space: "COM65 (ttyACM0)"
    // gives 65.
    discoveredPort = PortNumberFromName(shown);
    return;
  }
}

int PortNumberFromName(const std::string& text) {
  if (text.compare(0, 3, "USB") == 0) return 0;
  if (text.empty() || text.compare(0, 3, "COM") != 0) return -1;
  long long value = 0;
  // Stops at the first non-digit, so "COM" alone gives 0.
  for (size_t i = 3; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // No port has such a number; reading on would overflow.
    if (value > INT_MAX) return -1;
  }
  return static_cast<int>(value);
}

int ScanUsbDevices(const std::function<void(const std::string&)>& onListFailure) {
  std::vector<std::string> paths;
  if (ListUsbDevicePaths(paths) != 0) {
    if (onListFailure) onListFailure("获取相关的设备信息集GUID句柄失败！\r\nThe list of USB devices cannot be read.");
    return -1;
  }
  int mode = -1;
  for (const std::string& path : paths) mode = UsbModeOfPath(path, mode);
  return mode;
}

}  // namespace tolvar
