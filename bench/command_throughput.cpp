// Text-command upgrade of a 1 MiB block in 1024-byte frames against the
// virtual scanner on a pseudo-terminal, in real time, the device pacing every
// byte as a 115200-baud line. Prints the data throughput as a share of the
// line's 11520 bytes/s and the host's own time per frame, measured on the
// device side: from the device's answer to the first byte of the next frame.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange_timeline.h"
#include "platform/program_folder.h"
#include "protocols/command_upgrader.h"
#include "sim/adapters/pty_adapter.h"
#include "sim/virtual_scanner.h"

int main() {
  using namespace tolvar;
  constexpr size_t kBlockBytes = 1024 * 1024;
  const std::string dir = bench::MakeTempFolder();
  if (dir.empty()) return 1;
  SetProgramFolderOverride(dir);
  const std::string mapFile = dir + "/serialcomm";
  setenv("TOLVAR_SERIALCOMM", mapFile.c_str(), 1);
  const std::vector<uint8_t> block = bench::Pattern(kBlockBytes, 1103);
  const std::string blockPath = dir + "/block.bin";
  if (!bench::SaveFile(blockPath, block)) return 1;

  sim::ScannerConfig config;
  config.loader = sim::LoaderKind::Command;
  config.startInLoader = true;
  config.pacing = true;  // a real-rate line: 9600 until "#COMM", then 115200
  sim::VirtualScanner scanner(config);
  bench::Timeline timeline;
  sim::PtyOptions options;
  options.comPort = 10;
  options.serialCommFile = mapFile;
  sim::PtyAdapter device(scanner, options);
  device.SetTap([&](bool fromHost, const uint8_t* bytes, size_t count) { timeline.Add(fromHost, bytes, count); });
  std::string error;
  if (!device.Start(&error)) {
    std::fprintf(stderr, "pty: %s\n", error.c_str());
    return 1;
  }

  int result;
  int64_t t0 = bench::SteadyUs();
  {
    CkVEXZR3Ugd up;
    up.port = 10;
    up.frameSize = 1024;
    up.SetFileType("appl");
    up.firmwarePath = blockPath;
    result = up.RunCommandUpgrade();
  }
  double total = static_cast<double>(bench::SteadyUs() - t0) / 1e6;
  device.Stop();

  auto blocks = scanner.Blocks();
  bool intact = blocks.size() == 1 && blocks[0].data == block;
  bench::DataPhase d = bench::Analyse(timeline.Events(), '*', 100);
  double throughput = d.seconds > 0 ? static_cast<double>(kBlockBytes) / d.seconds : 0;

  std::printf("text-command upgrade, 1 MiB, 1024-byte frames, pty paced at 115200 baud\n");
  std::printf("  result %d, block %s, %d frames, whole upgrade %.1f s\n", result, intact ? "intact" : "DAMAGED",
              d.frames, total);
  std::printf("  data phase %.2f s, %.0f bytes/s, ratio to 11520 bytes/s: %.3f (target >= 0.93)\n", d.seconds,
              throughput, throughput / 11520.0);
  bench::PrintHostTimes(d);
  std::filesystem::remove_all(dir);
  return result == 0 && intact ? 0 : 1;
}
