// Text-command upgrade of a 1 MiB block in 1024-byte frames against the
// virtual scanner on a pseudo-terminal, in real time, the device pacing every
// byte as a 115200-baud line. Prints the data throughput as a share of the
// line's 11520 bytes/s and the host's own time per frame, measured on the
// device side: from the device's answer to the first byte of the next frame.
#include <cstdio>

#include "exchange_timeline.h"
#include "protocols/command_upgrader.h"

int main() {
  using namespace tolvar;
  constexpr size_t kBlockBytes = 1024 * 1024;
  bench::Workspace workspace(kBlockBytes, 1103);
  if (!workspace.Ok()) return 1;

  sim::ScannerConfig config;
  config.loader = sim::LoaderKind::Command;
  config.startInLoader = true;
  config.pacing = true;  // a real-rate line: 9600 until "#COMM", then 115200

  bench::Run run = bench::RunOnPty(config, workspace, [&] {
    CkVEXZR3Ugd up;
    up.port = bench::kPtyCom;
    up.frameSize = 1024;
    up.SetFileType("appl");
    up.firmwarePath = workspace.BlockPath();
    return up.RunCommandUpgrade();
  });

  bool intact = run.received == workspace.Block();
  std::printf("text-command upgrade, 1 MiB, 1024-byte frames, pty paced at 115200 baud\n");
  std::printf("  result %d, block %s, %d frames, whole upgrade %.1f s\n", run.result, intact ? "intact" : "DAMAGED",
              run.data.frames, run.seconds);
  bench::PrintLineShare(run.data, kBlockBytes, 0.93);
  return run.result == 0 && intact ? 0 : 1;
}
