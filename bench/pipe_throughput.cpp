// Text-command upgrade with 8180-byte frames and USB V1 upgrade with
// 4000-byte packets over the data pipe (the TOLVAR_USB_PIPE socket) against
// the virtual scanner, in real time and without pacing. Prints MiB/s and the
// host's own time per frame, measured on the device side: from the device's
// answer to the first byte of the next frame. The protocols sleep 2 ms per
// frame (text-command) and 1 ms per packet (USB V1) by design; the goal is at
// most 1 ms more.
#include <cstdio>
#include <string>

#include "exchange_timeline.h"
#include "protocols/command_upgrader.h"
#include "protocols/usb_v1_upgrader.h"
#include "sim/adapters/socket_adapter.h"

namespace {

constexpr size_t kBlockBytes = 8 * 1024 * 1024;

// One upgrade against a scanner of `config` on the pipe socket at
// `socketPath`, which accepts a frame with `accept`.
template <typename Upgrade>
bench::Run RunOnPipe(const tolvar::sim::ScannerConfig& config, const std::string& socketPath, uint8_t accept,
                     Upgrade upgrade) {
  tolvar::sim::VirtualScanner scanner(config);
  tolvar::sim::SocketAdapter pipe(scanner, socketPath);
  return bench::RunUpgrade(scanner, pipe, accept, 1000, upgrade);
}

void Print(const char* title, const bench::Run& run, bool intact, double prescribedMs) {
  double mib = run.data.seconds > 0 ? static_cast<double>(kBlockBytes) / run.data.seconds / (1024.0 * 1024.0) : 0;
  std::printf("%s\n", title);
  std::printf("  result %d, block %s, %d frames, whole upgrade %.2f s\n", run.result, intact ? "intact" : "DAMAGED",
              run.data.frames, run.seconds);
  std::printf("  data phase %.3f s, %.2f MiB/s\n", run.data.seconds, mib);
  bench::PrintHostTimes(run.data);
  std::printf("  target: at most %.0f ms prescribed sleep + 1 ms = %.0f ms per frame\n", prescribedMs,
              prescribedMs + 1);
}

}  // namespace

int main() {
  using namespace tolvar;
  bench::Workspace workspace(kBlockBytes, 77);
  if (!workspace.Ok()) return 1;
  const std::string socketPath = workspace.File("pipe");
  test::ScopedEnvVar pipe("TOLVAR_USB_PIPE", socketPath);

  sim::ScannerConfig command;
  command.loader = sim::LoaderKind::Command;
  command.startInLoader = true;
  command.usbMode = sim::kUsbPipe;
  command.replyDelayMs = 0;
  bench::Run c = RunOnPipe(command, socketPath, '*', [&] {
    CkVEXZR3Ugd up;
    up.port = 0;
    up.frameSize = 8180;
    up.SetFileType("appl");
    up.firmwarePath = workspace.BlockPath();
    return up.RunCommandUpgrade();
  });

  sim::ScannerConfig v1;
  v1.loader = sim::LoaderKind::UsbV1;
  v1.usbMode = sim::kUsbPipe;
  v1.replyDelayMs = 0;
  bench::Run u = RunOnPipe(v1, socketPath, 0x06, [&] {
    CkVEXZRUgdUSBV1 up;
    up.port = 0;
    up.frameSize = 4000;
    up.firmwarePath = workspace.BlockPath();
    return up.RunUsbV1Upgrade();
  });

  bool cIntact = c.received == workspace.Block();
  bool uIntact = u.received == workspace.Block();
  Print("text-command upgrade over the data pipe, 8 MiB, 8180-byte frames", c, cIntact, 2);
  Print("USB V1 upgrade over the data pipe, 8 MiB, 4000-byte packets", u, uIntact, 1);
  return c.result == 0 && cIntact && u.result == 0 && uIntact ? 0 : 1;
}
