// Classic upgrade of a 256 KiB block with big frames against the virtual
// scanner on a pseudo-terminal, in real time, the device pacing every byte as
// a 115200-baud line. Prints the data throughput as a share of the line's
// 11520 bytes/s and the host's own time per frame, measured on the device
// side: from the device's answer to the first byte of the next frame.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange_timeline.h"
#include "platform/program_folder.h"
#include "protocols/upgrader.h"
#include "sim/adapters/pty_adapter.h"
#include "sim/virtual_scanner.h"

int main() {
  using namespace tolvar;
  constexpr size_t kBlockBytes = 256 * 1024;
  const std::string dir = bench::MakeTempFolder();
  if (dir.empty()) return 1;
  SetProgramFolderOverride(dir);
  const std::string mapFile = dir + "/serialcomm";
  setenv("TOLVAR_SERIALCOMM", mapFile.c_str(), 1);
  const std::vector<uint8_t> block = bench::Pattern(kBlockBytes, 2024);
  const std::string blockPath = dir + "/block.bin";
  if (!bench::SaveFile(blockPath, block)) return 1;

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
  int frameSize;
  int64_t t0 = bench::SteadyUs();
  {
    CkVEXUgd up;
    up.port = 10;
    up.SetLoaderName("RomSST16.bin");
    up.firmwarePath = blockPath;
    result = up.RunClassicUpgrade();
    frameSize = up.frameSize;
  }
  double total = static_cast<double>(bench::SteadyUs() - t0) / 1e6;
  device.Stop();

  auto blocks = scanner.Blocks();
  bool intact = blocks.size() == 1 && blocks[0].data.size() >= block.size() &&
                std::equal(block.begin(), block.end(), blocks[0].data.begin());
  bench::DataPhase d = bench::Analyse(timeline.Events(), '*', 100);
  double throughput = d.seconds > 0 ? static_cast<double>(kBlockBytes) / d.seconds : 0;

  std::printf("classic upgrade, 256 KiB, pty paced at 115200 baud\n");
  std::printf("  result %d, block %s, %d frames of %d bytes, whole upgrade %.1f s\n", result,
              intact ? "intact" : "DAMAGED", d.frames, frameSize, total);
  std::printf("  data phase %.2f s, %.0f bytes/s, ratio to 11520 bytes/s: %.3f (target >= 0.80)\n", d.seconds,
              throughput, throughput / 11520.0);
  bench::PrintHostTimes(d);
  std::filesystem::remove_all(dir);
  return result == 0 && intact ? 0 : 1;
}
