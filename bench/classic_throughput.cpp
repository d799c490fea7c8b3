// Classic upgrade of a 256 KiB block with big frames against the virtual
// scanner on a pseudo-terminal, in real time, the device pacing every byte as
// a 115200-baud line. Prints the data throughput as a share of the line's
// 11520 bytes/s and the host's own time per frame, measured on the device
// side: from the device's answer to the first byte of the next frame.
#include <algorithm>
#include <cstdio>

#include "exchange_timeline.h"
#include "protocols/upgrader.h"
#include "sim/stand_in_loaders.h"

int main() {
  using namespace tolvar;
  constexpr size_t kBlockBytes = 256 * 1024;
  bench::Workspace workspace(kBlockBytes, 2024);
  if (!workspace.Ok() || !sim::WriteStandInLoaders(workspace.Folder())) return 1;

  sim::ScannerConfig config;
  config.loader = sim::LoaderKind::Classic;
  config.startInLoader = true;
  config.pacing = true;
  config.replyDelayMs = 0;  // the answer takes only its time on the line
  // The scanner's USB virtual COM port, paced as a 115200-baud line whatever
  // rate the program sets. On a real-rate line the device would pace the proxy
  // loader at 9600 baud, but a pty never holds the program's writes back: the
  // program would ask for the big frame at 115200 while the model still has
  // the loader "on the line", and the request would be lost.
  config.usbComPort = true;
  config.paceBaud = 115200;

  int frameSize = 0;
  bench::Run run = bench::RunOnPty(config, workspace, [&] {
    CkVEXUgd up;
    up.port = bench::kPtyCom;
    up.SetLoaderName("RomSST16.bin");
    up.firmwarePath = workspace.BlockPath();
    int result = up.RunClassicUpgrade();
    frameSize = up.frameSize;
    return result;
  });

  // The last frame is filled up beyond the block.
  const auto& block = workspace.Block();
  bool intact = run.received.size() >= block.size() && std::equal(block.begin(), block.end(), run.received.begin());
  std::printf("classic upgrade, 256 KiB, pty paced at 115200 baud\n");
  std::printf("  result %d, block %s, %d frames of %d bytes, whole upgrade %.1f s\n", run.result,
              intact ? "intact" : "DAMAGED", run.data.frames, frameSize, run.seconds);
  bench::PrintLineShare(run.data, kBlockBytes, 0.80);
  return run.result == 0 && intact ? 0 : 1;
}
