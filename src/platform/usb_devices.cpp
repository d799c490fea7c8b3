/*
 * Lists USB devices as "usb#vid_…&pid_…#instance" paths, each with the port path it is plugged
 * into and its serial number. The source is the file named by TOLVAR_USB_DEVICES, or else udev's
 * usb_device entries. ListUsbDevices narrows the list to the pinned device's USB port; for a pin
 * given as a tty, that port is looked up through the serial-port map. The return value is 0 on
 * success and -1 when the source could not be read.
 */
#include "platform/usb_devices.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "platform/device_pin.h"
#include "platform/port_map.h"
#include "platform/udev_walk.h"

namespace tolvar {

namespace {

std::string Attr(udev_device* dev, const char* name) {
  const char* value = udev_device_get_sysattr_value(dev, name);
  return value ? value : "";
}

void LowerInPlace(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool IsHexId(const std::string& id) {
  if (id.size() != 4) return false;
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int UdevUsbDevices(std::vector<UsbDevice>& devices) {
  bool asked = ForEachUdevDevice("usb", "usb_device", [&](udev_device* dev) {
    std::string vid = Attr(dev, "idVendor");
    std::string pid = Attr(dev, "idProduct");
    // Devices whose ids are not exactly four hex digits, including those without the attributes,
    // are left out.
    if (!IsHexId(vid) || !IsHexId(pid)) return;

    // The instance part tells two devices of one kind apart: the serial
    // number when the device has one, else where it sits on the bus.
    std::string instance = Attr(dev, "serial");
    if (instance.empty()) {
      std::string bus = Attr(dev, "busnum");
      std::string devpath = Attr(dev, "devpath");
      if (!bus.empty() && !devpath.empty()) {
        // For example, bus "1" and devpath "1.3" give "1-1.3".
        instance = bus + "-" + devpath;
      } else if (const char* sysname = udev_device_get_sysname(dev)) {
        instance = sysname;
      }
    }
    std::string path = "usb#vid_" + vid + "&pid_" + pid + "#" + instance;
    // The whole path is lowercased, serial included, while the serial field keeps its own case.
    LowerInPlace(path);
    const char* where = udev_device_get_sysname(dev);
    devices.push_back(UsbDevice{std::move(path), where ? where : "", Attr(dev, "serial")});
  });
  return asked ? 0 : -1;
}

}  // namespace

std::string UsbDevicesFilePath() {
  const char* value = std::getenv("TOLVAR_USB_DEVICES");
  return value ? std::string(value) : std::string();
}

int ReadUsbDevicesFile(const std::string& path, std::vector<UsbDevice>& devices) {
  devices.clear();
  FILE* in = std::fopen(path.c_str(), "rb");
  // A missing file gives an empty list, not an error; any other open failure gives -1.
  if (!in) return errno == ENOENT ? 0 : -1;
  std::string text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) text.append(chunk, n);
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) return -1;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    UsbDevice device;
    const size_t tab = line.find('\t');
    // Without a tab, npos makes the whole line the path and leaves portPath empty.
    device.path = line.substr(0, tab);
    if (tab != std::string::npos) device.portPath = line.substr(tab + 1);
    // "usb#vid_…&pid_…#<instance>": a device with a serial number has it as
    // its instance.
    const size_t instance = device.path.rfind('#');
    // Needs two '#' characters: "usb#vid_1234&pid_5678#abc" gives the serial "abc".
    if (instance != std::string::npos && device.path.find('#') < instance) {
      device.serial = device.path.substr(instance + 1);
    }
    devices.push_back(std::move(device));
  }
  return 0;
}

int AllUsbDevices(std::vector<UsbDevice>& devices) {
  devices.clear();
  std::string file = UsbDevicesFilePath();
  if (!file.empty()) return ReadUsbDevicesFile(file, devices);
  return UdevUsbDevices(devices);
}

std::string PinnedUsbPath() {
  const DevicePin& pin = PinnedDevice();
  // A USB pin is used as it is; no pin at all gives "".
  if (!pin.usbPath.empty() || pin.tty.empty()) return pin.usbPath;
  // A serial port's USB device, when it has one.
  for (const SerialPortEntry& e : AllSerialPorts()) {
    if (e.devicePath == pin.tty) return e.usbPath;
  }
  return {};
}

int ListUsbDevices(std::vector<UsbDevice>& devices) {
  const int r = AllUsbDevices(devices);
  const std::string at = PinnedUsbPath();
  if (at.empty()) return r;
  std::vector<UsbDevice> pinned;
  for (UsbDevice& d : devices) {
    // Devices with no port path, such as those from a file line without a tab, never match a pin.
    if (d.portPath == at) pinned.push_back(std::move(d));
  }
  devices.swap(pinned);
  return r;
}

int ListUsbDevicePaths(std::vector<std::string>& paths) {
  paths.clear();
  std::vector<UsbDevice> devices;
  const int r = ListUsbDevices(devices);
  for (UsbDevice& d : devices) paths.push_back(std::move(d.path));
  return r;
}

}  // namespace tolvar
