/*
 * Finds scanners from two sources, the serial port map and the USB device list, and merges them
 * into ListedScanner entries, optionally asking each port for its identification. RunList prints
 * them for --list. CountScanners estimates how many physical scanners the list stands for, and
 * RefuseSeveralScanners uses that estimate to stop a run when more than one is plugged in and no
 * device is pinned.
 */
#include "cli/list_scanners.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <set>

#include "discovery/identification.h"
#include "discovery/port_discovery.h"
#include "job/run_events.h"
#include "job/upgrade_job.h"
#include "job/exit_codes.h"
#include "platform/device_pin.h"
#include "platform/port_map.h"
#include "platform/usb_devices.h"

namespace tolvar {

namespace {

constexpr int kListRate = 115200;

// Asks the port for its identification, nothing else.
void Identify(ListedScanner& s) {
  char reply[kReplyBufferSize] = {};
  // n below 0 means the port could not be opened; a reply of 20 characters or fewer is treated as
  // no identification.
  const int n = ReadIdentification(kListRate, PortNumberFromName(s.port), reply);
  if (n < 0) {
    s.note = "the port cannot be opened (busy, or no permission)";
  } else if (n <= 20) {
    s.note = "no identification";
  } else {
    char model[20] = {};
    RecognizeModel(model, reply);
    s.model = model;
    s.firmwareVersion = FirmwareVersionIn(reply);
    s.serial = SerialNumberIn(reply);
  }
}

// The columns are tab-separated with "-" for empty fields, so every line has the same first five
// columns, followed by the identity or the note.
std::string Line(const ListedScanner& s) {
  std::string line = s.port.empty() ? "-" : s.port;
  line += "\t" + (s.node.empty() ? std::string("-") : s.node);
  line += "\t" + s.usbMode;
  line += "\t" + (s.usbPath.empty() ? std::string("-") : s.usbPath);
  line += "\t" + (s.usbSerial.empty() ? std::string("-") : s.usbSerial);
  if (!s.model.empty() || !s.firmwareVersion.empty() || !s.serial.empty()) {
    line += "\t" + s.model + " " + s.firmwareVersion + " " + s.serial;
  } else if (!s.note.empty()) {
    line += "\t(" + s.note + ")";
  }
  return line;
}

Json ScannerJson(const ListedScanner& s) {
  Json j = Json::object();
  j["port"] = s.port;
  j["node"] = s.node;
  j["usb_mode"] = s.usbMode;
  j["usb_path"] = s.usbPath;
  j["usb_serial"] = s.usbSerial;
  j["model"] = s.model;
  j["firmware_version"] = s.firmwareVersion;
  j["serial"] = s.serial;
  j["note"] = s.note;
  return j;
}

}  // namespace

std::vector<ListedScanner> ListScanners(bool identify) {
  std::vector<ListedScanner> found;
  std::vector<UsbDevice> usb;
  ListUsbDevices(usb);
  bool portWithoutPath = false;
  std::vector<std::string> portPaths;
  for (const SerialPortEntry& e : SerialPortMap()) {
    if (!IsScannerPort(e)) continue;
    ListedScanner s;
    // The port name is cut at its first NUL before its number is taken; the port is shown as "COM"
    // followed by that number.
    s.port = "COM" + std::to_string(PortNumberFromName(e.portName.substr(0, e.portName.find('\0'))));
    s.node = e.devicePath;
    s.usbMode = UsbModeName(UsbMode::Com);
    s.usbPath = e.usbPath;
    s.usbSerial = e.usbSerial;
    if (s.usbPath.empty()) portWithoutPath = true;
    portPaths.push_back(s.usbPath);
    // A map line that does not say where it is plugged in may still have
    // its device in the USB list under the same path.
    for (const UsbDevice& d : usb) {
      // Only fills a missing serial, and only from the device at the same path.
      if (!s.usbPath.empty() && d.portPath == s.usbPath && s.usbSerial.empty()) s.usbSerial = d.serial;
    }
    if (identify) Identify(s);
    found.push_back(std::move(s));
  }
  // The second pass adds USB devices the port map did not cover; devices of mode NotUsb are
  // skipped.
  for (const UsbDevice& d : usb) {
    const UsbMode mode = UsbModeOf(UsbModeOfPath(d.path));
    if (mode == UsbMode::NotUsb) continue;
    // A device in COM mode is its port, listed above, unless no port says so.
    if (mode == UsbMode::Com) {
      // When any port lacks a path, a COM-mode device may be that port, so none is listed twice;
      // otherwise a COM-mode device with no port at its path is listed with a note.
      if (portWithoutPath) continue;
      bool listed = false;
      for (const std::string& p : portPaths) listed = listed || p == d.portPath;
      if (listed) continue;
    }
    ListedScanner s;
    s.usbMode = UsbModeName(mode);
    s.usbPath = d.portPath;
    s.usbSerial = d.serial;
    if (mode == UsbMode::DataPipe) s.port = "USB";
    if (mode == UsbMode::Com) s.note = "no tty for it";
    found.push_back(std::move(s));
  }
  return found;
}

int RunList(const CommandLine& cl, JsonLines* json) {
  (void)cl;  // a pin is in force already
  const std::vector<ListedScanner> found = ListScanners(true);
  for (const ListedScanner& s : found) {
    if (json) {
      json->Write("scanner", ScannerJson(s));
    } else {
      std::printf("%s\n", Line(s).c_str());
    }
  }
  if (found.empty()) std::fprintf(stderr, "No scanner is plugged in.\n");
  // An empty list gives NoScanner, otherwise 0.
  return found.empty() ? ToInt(ExitCode::NoScanner) : 0;
}

// How many scanners the list stands for: a port that does not say where it
// is plugged in may be any of the devices that do not say so either.
size_t CountScanners(const std::vector<ListedScanner>& found) {
  // Ports at paths A and B, two ports without a path and one device without a path give 2 + max(2,
  // 1) = 4.
  std::set<std::string> paths;
  size_t ports = 0, devices = 0;
  for (const ListedScanner& s : found) {
    if (!s.usbPath.empty()) {
      paths.insert(s.usbPath);
    } else if (!s.node.empty()) {
      ++ports;
    } else {
      ++devices;
    }
  }
  return paths.size() + std::max(ports, devices);
}

int RefuseSeveralScanners(JsonLines* json) {
  // With a pinned device the check is skipped and 0 returned.
  if (PinnedDevice().Any()) return 0;
  // false: nothing is sent to the ports, only the map and the USB list are read.
  const std::vector<ListedScanner> found = ListScanners(false);
  // An estimate of 0 or 1 lets the run go on.
  if (CountScanners(found) < 2) return 0;
  std::fprintf(stderr, "%zu scanners are plugged in and none is upgraded: pick one with --usb-path or --tty.\n",
               CountScanners(found));
  for (const ListedScanner& s : found) {
    std::fprintf(stderr, "  %s\n", Line(s).c_str());
    if (json) json->Write("scanner", ScannerJson(s));
  }
  return static_cast<int>(ProgramExit::SeveralScanners);
}

}  // namespace tolvar
