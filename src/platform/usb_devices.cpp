#include "platform/usb_devices.h"

#include <libudev.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace tolvar {

namespace {

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};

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

int UdevUsbDevicePaths(std::vector<std::string>& paths) {
  std::unique_ptr<udev, UdevDeleter> context(udev_new());
  if (!context) return -1;
  std::unique_ptr<udev_enumerate, UdevDeleter> walk(udev_enumerate_new(context.get()));
  if (!walk || udev_enumerate_add_match_subsystem(walk.get(), "usb") < 0 ||
      udev_enumerate_add_match_property(walk.get(), "DEVTYPE", "usb_device") < 0 ||
      udev_enumerate_scan_devices(walk.get()) < 0) {
    return -1;
  }
  udev_list_entry* item;
  udev_list_entry_foreach(item, udev_enumerate_get_list_entry(walk.get())) {
    const char* syspath = udev_list_entry_get_name(item);
    if (!syspath) continue;
    std::unique_ptr<udev_device, UdevDeleter> dev(udev_device_new_from_syspath(context.get(), syspath));
    if (!dev) continue;
    const char* devtype = udev_device_get_devtype(dev.get());
    if (!devtype || std::string(devtype) != "usb_device") continue;
    std::string vid = Attr(dev.get(), "idVendor");
    std::string pid = Attr(dev.get(), "idProduct");
    if (!IsHexId(vid) || !IsHexId(pid)) continue;

    // The instance part tells two devices of one kind apart: the serial
    // number when the device has one, else where it sits on the bus.
    std::string instance = Attr(dev.get(), "serial");
    if (instance.empty()) {
      std::string bus = Attr(dev.get(), "busnum");
      std::string devpath = Attr(dev.get(), "devpath");
      if (!bus.empty() && !devpath.empty()) {
        instance = bus + "-" + devpath;
      } else if (const char* sysname = udev_device_get_sysname(dev.get())) {
        instance = sysname;
      }
    }
    std::string path = "usb#vid_" + vid + "&pid_" + pid + "#" + instance;
    LowerInPlace(path);
    paths.push_back(std::move(path));
  }
  return 0;
}

}  // namespace

std::string UsbDevicesFilePath() {
  const char* value = std::getenv("TOLVAR_USB_DEVICES");
  return value ? std::string(value) : std::string();
}

std::vector<std::string> ReadUsbDevicesFile(const std::string& path) {
  std::vector<std::string> paths;
  std::ifstream in(path, std::ios::binary);
  if (!in) return paths;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    paths.push_back(std::move(line));
  }
  return paths;
}

int ListUsbDevicePaths(std::vector<std::string>& paths) {
  paths.clear();
  std::string file = UsbDevicesFilePath();
  if (!file.empty()) {
    paths = ReadUsbDevicesFile(file);
    return 0;
  }
  return UdevUsbDevicePaths(paths);
}

}  // namespace tolvar
