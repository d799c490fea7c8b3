#pragma once
// Whole jobs against the in-process virtual scanner: how the worker reaches
// the device (family, port, link) and the device it finds there. Shared by
// the job tests that run every protocol.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "job/upgrade_job.h"
#include "platform/clock.h"
#include "sim/adapters/in_process.h"
#include "sim/stand_in_loaders.h"
#include "sim/virtual_scanner.h"
#include "support/hooked_clock.h"
#include "support/package_writer.h"
#include "support/process_state.h"
#include "support/temp_files.h"
#include "support/usb_devices_file.h"
#include "window/headless_window.h"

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

// Waits, in real time, until `done` (two minutes at most).
inline bool WaitUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A job of one block on a lane, with all it needs around it: process values
// put back at the end, a hooked virtual clock (its hook runs before each
// sleep), a program folder with the stand-in proxy loaders, an empty USB
// device list, the scanner (changed by `fault`) and its link, and the job on
// a headless window, ready for StartUpgrade.
struct LaneJob {
  LaneJob(Lane which, const std::function<void(sim::ScannerConfig&)>& fault, bool silent)
      : lane(SetUpLane(which)) {
    std::strcpy(reportedModel, "KD6415");
    std::strcpy(reportedVersion, "3.06.044");
    loadersWritten = sim::WriteStandInLoaders(folder.path());
    if (fault) fault(lane.device);
    scanner = std::make_unique<sim::VirtualScanner>(lane.device);
    link = std::make_unique<sim::InProcessAdapter>(*scanner, kLaneCom);
    job.window = &window;
    job.silent = silent ? 1 : 0;
    job.loaderFamily = static_cast<LoaderFamily>(lane.family);
    job.settings.port = lane.port;
    job.settings.baudRate = 115200;
    job.bulkToSerial = lane.bulkToSerial;
    job.deviceIdentified = lane.deviceIdentified;
    const std::string file = folder.File("firmware.bin");
    fileWritten = test::SaveFileBytes(file, test::PatternBytes(lane.blockBytes, 5));
    std::strcpy(job.settings.firmwareFile, file.c_str());
    job.trailer.entries[0].size = static_cast<int32_t>(lane.blockBytes);
    job.blockCount = 1;
  }
  ~LaneJob() { clock.SetHook(nullptr); }
  bool Ready() const { return loadersWritten && fileWritten; }

  test::SavedProcessValues saved;
  test::HookedClock clock{test::HookedClock::HookAt::BeforeSleep};
  ScopedProcessClock useClock{clock};
  test::ProgramFolder folder;
  test::UsbDevicesFile usb;
  LaneSetup lane;
  std::unique_ptr<sim::VirtualScanner> scanner;
  std::unique_ptr<sim::InProcessAdapter> link;
  HeadlessWindow window;
  UpgradeJob job;
  bool loadersWritten = false, fileWritten = false;
};

}  // namespace tolvar
