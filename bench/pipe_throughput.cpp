// Text-command upgrade with 8180-byte frames and USB V1 upgrade with
// 4000-byte packets over the data pipe (the TOLVAR_USB_PIPE socket) against
// the virtual scanner, in real time and without pacing. Prints MiB/s and the
// host's own time per frame, measured on the device side: from the device's
// answer to the first byte of the next frame. The protocols sleep 2 ms per
// frame (text-command) and 1 ms per packet (USB V1) by design; the goal is at
// most 1 ms more.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange_timeline.h"
#include "platform/program_folder.h"
#include "protocols/command_upgrader.h"
#include "protocols/usb_v1_upgrader.h"
#include "sim/adapters/socket_adapter.h"
#include "sim/virtual_scanner.h"

namespace {

constexpr size_t kBlockBytes = 8 * 1024 * 1024;

struct Run {
  int result = 0;
  bool intact = false;
  double total = 0;
  bench::DataPhase data;
};

template <typename Upgrade>
Run RunOne(const tolvar::sim::ScannerConfig& config, const std::string& socketPath, const std::vector<uint8_t>& block,
           uint8_t accept, Upgrade upgrade) {
  using namespace tolvar;
  Run run;
  sim::VirtualScanner scanner(config);
  bench::Timeline timeline;
  sim::SocketAdapter pipe(scanner, socketPath);
  pipe.SetTap([&](bool fromHost, const uint8_t* bytes, size_t count) { timeline.Add(fromHost, bytes, count); });
  std::string error;
  if (!pipe.Start(&error)) {
    std::fprintf(stderr, "pipe: %s\n", error.c_str());
    return run;
  }
  int64_t t0 = bench::SteadyUs();
  run.result = upgrade();
  run.total = static_cast<double>(bench::SteadyUs() - t0) / 1e6;
  pipe.Stop();
  auto blocks = scanner.Blocks();
  run.intact = blocks.size() == 1 && blocks[0].data == block;
  run.data = bench::Analyse(timeline.Events(), accept, 1000);
  return run;
}

void Print(const char* title, const Run& run, double prescribedMs) {
  double mib = run.data.seconds > 0 ? static_cast<double>(kBlockBytes) / run.data.seconds / (1024.0 * 1024.0) : 0;
  std::printf("%s\n", title);
  std::printf("  result %d, block %s, %d frames, whole upgrade %.2f s\n", run.result, run.intact ? "intact" : "DAMAGED",
              run.data.frames, run.total);
  std::printf("  data phase %.3f s, %.2f MiB/s\n", run.data.seconds, mib);
  bench::PrintHostTimes(run.data);
  std::printf("  target: at most %.0f ms prescribed sleep + 1 ms = %.0f ms per frame\n", prescribedMs,
              prescribedMs + 1);
}

}  // namespace

int main() {
  using namespace tolvar;
  const std::string dir = bench::MakeTempFolder();
  if (dir.empty()) return 1;
  SetProgramFolderOverride(dir);
  const std::string socketPath = dir + "/pipe";
  setenv("TOLVAR_USB_PIPE", socketPath.c_str(), 1);
  const std::vector<uint8_t> block = bench::Pattern(kBlockBytes, 77);
  const std::string blockPath = dir + "/block.bin";
  if (!bench::SaveFile(blockPath, block)) return 1;

  sim::ScannerConfig command;
  command.loader = sim::LoaderKind::Command;
  command.startInLoader = true;
  command.usbMode = sim::kUsbPipe;
  command.replyDelayMs = 0;
  Run c = RunOne(command, socketPath, block, '*', [&] {
    CkVEXZR3Ugd up;
    up.port = 0;
    up.frameSize = 8180;
    up.SetFileType("appl");
    up.firmwarePath = blockPath;
    return up.RunCommandUpgrade();
  });

  sim::ScannerConfig v1;
  v1.loader = sim::LoaderKind::UsbV1;
  v1.usbMode = sim::kUsbPipe;
  v1.replyDelayMs = 0;
  Run u = RunOne(v1, socketPath, block, 0x06, [&] {
    CkVEXZRUgdUSBV1 up;
    up.port = 0;
    up.frameSize = 4000;
    up.firmwarePath = blockPath;
    return up.RunUsbV1Upgrade();
  });

  Print("text-command upgrade over the data pipe, 8 MiB, 8180-byte frames", c, 2);
  Print("USB V1 upgrade over the data pipe, 8 MiB, 4000-byte packets", u, 1);
  std::filesystem::remove_all(dir);
  return c.result == 0 && c.intact && u.result == 0 && u.intact ? 0 : 1;
}
