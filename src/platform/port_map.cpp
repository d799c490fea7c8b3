/*
 * Maps between COM numbers and tty nodes. Ports come from the tab-separated file named by
 * TOLVAR_SERIALCOMM or else from udev's tty devices, then are narrowed to the pinned device when a
 * pin is set. Without a map file, numbers come from the family table, where each family starts at
 * firstPort and spans count nodes. PortForDevicePath and DevicePathForPort invert each other over
 * that table, and UdevSerialPorts uses PortForDevicePath to drop ttys outside it. A USB pin makes
 * DevicePathForPort ignore the requested number and return the pinned port's node.
 */
#include "platform/port_map.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/device_pin.h"
#include "platform/udev_walk.h"

namespace tolvar {

namespace {

constexpr int kFamilySize = 32;
constexpr int kFirstUsbPort = 33;
constexpr int kFirstAcmPort = 65;
// Port numbers beyond this are nonsense; it also keeps the sums below from
// overflowing.
constexpr int kMaxPort = 1'000'000;

struct NodeFamily {
  const char* prefix;
  int firstPort;
  int count;  // 0: open-ended
};

// The ranges 1–32, 33–64 and 65 upward do not overlap, so each port number has at most one node.
constexpr NodeFamily kFamilies[] = {
    {"/dev/ttyS", 1, kFamilySize},
    {"/dev/ttyUSB", kFirstUsbPort, kFamilySize},
    {"/dev/ttyACM", kFirstAcmPort, 0},
};

// Decimal digits of `text` from `pos` to the first non-digit; -1 when there
// are none or the number is out of range.
int ParseNumber(const std::string& text, size_t pos, bool wholeText) {
  size_t i = pos;
  long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    // Checked at every digit, so a long run such as "99999999999" stops at 1000001, before the
    // long can overflow.
    if (value > kMaxPort) return -1;
    ++i;
  }
  if (i == pos) return -1;
  // With wholeText set, "ttyUSB2x" is rejected rather than read as 2.
  if (wholeText && i != text.size()) return -1;
  return static_cast<int>(value);
}

std::string Lower(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The tty devices of udev that have a port number.
std::vector<SerialPortEntry> UdevSerialPorts() {
  std::vector<SerialPortEntry> entries;
  ForEachUdevDevice("tty", nullptr, [&](udev_device* dev) {
    const char* node = udev_device_get_devnode(dev);
    if (!node) return;
    int port = PortForDevicePath(node);
    if (port <= 0) return;

    // The driver of the nearest ancestor that has one names the port's kind
    // (cdc_acm, ftdi_sio, serial8250, ...). Parents belong to `dev`.
    const char* driver = nullptr;
    for (udev_device* p = dev; p && !driver; p = udev_device_get_parent(p)) {
      driver = udev_device_get_driver(p);
    }
    SerialPortEntry e;
    const char* sysname = udev_device_get_sysname(dev);
    e.deviceName = std::string(driver ? driver : "tty") + ":" + (sysname ? sysname : "");
    e.portName = "COM" + std::to_string(port);
    e.devicePath = node;
    e.fromSystem = true;
    // libudev returns this parent without a new reference, so it is not unreffed here.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
    if (usb) {
      e.usbVendor = Lower(udev_device_get_sysattr_value(usb, "idVendor"));
      e.usbProduct = Lower(udev_device_get_sysattr_value(usb, "idProduct"));
      const char* where = udev_device_get_sysname(usb);
      const char* serial = udev_device_get_sysattr_value(usb, "serial");
      e.usbPath = where ? where : "";
      e.usbSerial = serial ? serial : "";
    }
    entries.push_back(std::move(e));
  });
  return entries;
}

}  // namespace

std::vector<SerialPortEntry> ReadSerialCommFile(const std::string& path) {
  std::vector<SerialPortEntry> entries;
  std::ifstream in(path, std::ios::binary);
  if (!in) return entries;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t tab1 = line.find('\t');
    if (tab1 == std::string::npos) continue;
    size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    SerialPortEntry e;
    e.deviceName = line.substr(0, tab1);
    e.portName = line.substr(tab1 + 1, tab2 - tab1 - 1);
    e.devicePath = line.substr(tab2 + 1);
    // The optional fourth field is split off the node path; any further tabs stay inside usbPath.
    if (size_t tab3 = e.devicePath.find('\t'); tab3 != std::string::npos) {
      e.usbPath = e.devicePath.substr(tab3 + 1);
      e.devicePath.resize(tab3);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string SerialCommFilePath() {
  const char* value = std::getenv("TOLVAR_SERIALCOMM");
  return value ? std::string(value) : std::string();
}

int ComNumberOfPortName(const std::string& portName) {
  // compare with length 3 on a shorter text compares only what exists, so "CO" fails without
  // throwing.
  if (portName.compare(0, 3, "COM") != 0) return 0;
  // "COM12abc" gives 12 because trailing text is allowed; "COM0" and a bare "COM" give 0.
  int n = ParseNumber(portName, 3, false);
  return n > 0 ? n : 0;
}

std::string DevicePathForPort(int port) {
  if (port <= 0 || port > kMaxPort) return {};
  // Pinned, the scanner's tty is whatever it is now: a restart may give it
  // another name (and number), and the run follows it there.
  if (!PinnedDevice().usbPath.empty()) {
    std::vector<SerialPortEntry> pinned = SerialPortMap();
    return pinned.empty() ? std::string() : pinned.front().devicePath;
  }
  std::string mapFile = SerialCommFilePath();
  if (!mapFile.empty()) {
    for (const auto& e : ReadSerialCommFile(mapFile)) {
      // The first matching line wins; when the file has no line for this number, the fixed
      // families are not consulted.
      if (ComNumberOfPortName(e.portName) == port) return e.devicePath;
    }
    return {};
  }
  for (const auto& f : kFamilies) {
    int k = port - f.firstPort;
    // For example, port 35 falls in the ttyUSB family with k = 2 and gives "/dev/ttyUSB2"; port 70
    // gives "/dev/ttyACM5".
    if (k >= 0 && (f.count == 0 || k < f.count)) return f.prefix + std::to_string(k);
  }
  return {};
}

int PortForDevicePath(const std::string& devicePath) {
  for (const auto& f : kFamilies) {
    std::string prefix = f.prefix;
    if (devicePath.compare(0, prefix.size(), prefix) != 0) continue;
    int k = ParseNumber(devicePath, prefix.size(), true);
    // The last test keeps firstPort + k within kMaxPort: "ttyACM999999" gives 0 rather than
    // 1000064.
    if (k < 0 || (f.count != 0 && k >= f.count) || k > kMaxPort - f.firstPort) return 0;
    return f.firstPort + k;
  }
  return 0;
}

std::vector<SerialPortEntry> AllSerialPorts() {
  std::string mapFile = SerialCommFilePath();
  if (!mapFile.empty()) return ReadSerialCommFile(mapFile);
  return UdevSerialPorts();
}

std::vector<SerialPortEntry> SerialPortMap() {
  std::vector<SerialPortEntry> all = AllSerialPorts();
  const DevicePin& pin = PinnedDevice();
  if (!pin.Any()) return all;
  std::vector<SerialPortEntry> pinned;
  for (SerialPortEntry& e : all) {
    // Under a USB pin, entries match by USB path, so the same plugged-in device matches even after
    // its tty is renamed; otherwise the node path must match exactly.
    if (pin.usbPath.empty() ? e.devicePath == pin.tty : e.usbPath == pin.usbPath) pinned.push_back(std::move(e));
  }
  return pinned;
}

std::string UsbPathForPort(int port) {
  // A port of 0 or below names no port, so the pin's USB path is the only answer.
  if (port <= 0) return PinnedDevice().usbPath;
  for (const SerialPortEntry& e : SerialPortMap()) {
    // Entries without a USB path are passed over; the pin's path is the fallback.
    if (ComNumberOfPortName(e.portName) == port && !e.usbPath.empty()) return e.usbPath;
  }
  return PinnedDevice().usbPath;
}

std::string PortNodeName(int port) {
  std::string path = DevicePathForPort(port);
  const std::string dev = "/dev/";
  // "/dev/pts/3" gives "pts/3"; a path outside /dev keeps only its last component.
  if (path.compare(0, dev.size(), dev) == 0) return path.substr(dev.size());
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace tolvar
