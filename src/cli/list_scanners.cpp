#include "cli/list_scanners.h"

#include <cstdio>
#include <cstring>

#include "discovery/identification.h"
#include "discovery/port_discovery.h"
#include "job/run_events.h"
#include "job/upgrade_job.h"
#include "platform/port_map.h"
#include "platform/usb_devices.h"

namespace tolvar {

namespace {

constexpr int kListRate = 115200;

// Asks the port for its identification, nothing else.
void Identify(ListedScanner& s) {
  char reply[kReplyBufferSize] = {};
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

bool Wanted(const std::string& usbPath, const std::string& node, const std::string& onlyUsbPath,
            const std::string& onlyTty) {
  if (!onlyUsbPath.empty() && usbPath != onlyUsbPath) return false;
  if (!onlyTty.empty() && node != onlyTty) return false;
  return true;
}

}  // namespace

std::vector<ListedScanner> ListScanners(const std::string& onlyUsbPath, const std::string& onlyTty) {
  std::vector<ListedScanner> found;
  std::vector<UsbDevice> usb;
  ListUsbDevices(usb);
  bool portWithoutPath = false;
  std::vector<std::string> portPaths;
  for (const SerialPortEntry& e : SerialPortMap()) {
    if (!IsScannerPort(e)) continue;
    if (!Wanted(e.usbPath, e.devicePath, onlyUsbPath, onlyTty)) continue;
    ListedScanner s;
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
      if (!s.usbPath.empty() && d.portPath == s.usbPath && s.usbSerial.empty()) s.usbSerial = d.serial;
    }
    Identify(s);
    found.push_back(std::move(s));
  }
  for (const UsbDevice& d : usb) {
    const UsbMode mode = UsbModeOf(UsbModeOfPath(d.path));
    if (mode == UsbMode::NotUsb) continue;
    // A device in COM mode is its port, listed above, unless no port says so.
    if (mode == UsbMode::Com) {
      if (portWithoutPath) continue;
      bool listed = false;
      for (const std::string& p : portPaths) listed = listed || p == d.portPath;
      if (listed) continue;
    }
    if (!Wanted(d.portPath, "", onlyUsbPath, {}) || !onlyTty.empty()) continue;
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
  const std::vector<ListedScanner> found = ListScanners(cl.usbPath, cl.tty);
  for (const ListedScanner& s : found) {
    if (json) {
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
      json->Write("scanner", j);
    } else {
      std::printf("%s\n", Line(s).c_str());
    }
  }
  if (found.empty()) std::fprintf(stderr, "No scanner is plugged in.\n");
  return found.empty() ? ToInt(ExitCode::NoScanner) : 0;
}

}  // namespace tolvar
