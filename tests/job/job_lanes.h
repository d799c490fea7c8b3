#pragma once
// Whole jobs against the in-process virtual scanner: how the worker reaches
// the device (family, port, link) and the device it finds there. Shared by
// the job tests that run every protocol.
#include <cstddef>

#include "sim/virtual_scanner.h"

namespace tolvar {

constexpr int kLaneCom = 7;

// How the worker reaches the device, and the device it finds there.
enum class Lane {
  Classic,      // family 0 on a COM port, the device in its boot ROM
  UsbV1Pipe,    // family 2 on the data pipe
  UsbV1Com,     // family 2 on the scanner's virtual COM port ("bulk to serial")
  CommandCom,   // family 3 on a real COM port (with the speed change)
  CommandPipe,  // family 3 on the data pipe
  Request,      // family 0, identified: the upgrade request comes first
  Ident,        // family 0; after the upgrade the monitor identifies the scanner
};

struct LaneSetup {
  int family;
  int port;
  int bulkToSerial;
  int deviceIdentified;
  size_t blockBytes;
  sim::ScannerConfig device;
};

inline LaneSetup SetUpLane(Lane lane) {
  LaneSetup s{0, kLaneCom, 0, 0, 3000, {}};
  s.device.startInLoader = true;
  s.device.classic.programMs = 500;
  switch (lane) {
    case Lane::Classic:
    case Lane::Ident:
      break;
    case Lane::Request:
      s.deviceIdentified = 1;
      s.device.startInLoader = false;
      break;
    case Lane::UsbV1Pipe:
    case Lane::UsbV1Com:
      s.family = 2;
      s.blockBytes = 10000;
      s.device.loader = sim::LoaderKind::UsbV1;
      s.device.startInLoader = false;  // that loader lives in the application
      if (lane == Lane::UsbV1Pipe) {
        s.port = 0;
        s.device.usbMode = sim::kUsbPipe;
      } else {
        s.bulkToSerial = 1;
        s.device.usbComPort = true;
      }
      break;
    case Lane::CommandCom:
    case Lane::CommandPipe:
      s.family = 3;
      s.blockBytes = 20000;
      s.device.loader = sim::LoaderKind::Command;
      if (lane == Lane::CommandPipe) {
        s.port = 0;
        s.device.usbMode = sim::kUsbPipe;
      }
      break;
  }
  return s;
}

}  // namespace tolvar
