#pragma once
// Shared by the protocol benchmarks: a time-stamped record of the bytes a
// virtual scanner adapter exchanged with the program, taken on the device
// side, the figures drawn from it, and one upgrade run with its record.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "sim/adapters/pty_adapter.h"
#include "sim/virtual_scanner.h"
#include "support/temp_files.h"

namespace bench {

struct Event {
  int64_t us;
  bool fromHost;
  size_t count;
  uint8_t first;
};

class Timeline {
 public:
  // The adapter's tap: called on its thread as bytes pass.
  void Add(bool fromHost, const uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({SteadyUs(), fromHost, count, bytes[0]});
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

struct DataPhase {
  int frames = 0;           // answers `accept` seen in the data phase
  double seconds = 0;       // first frame's first byte to the last answer
  std::vector<double> hostMs;  // answer -> the next frame's first byte
};

// The data phase: from the first run from the program that starts with 0x02
// and is at least `minFrameRun` long, to the last single-byte answer
// `accept` that follows bytes of the program; the host's time per frame is
// the gap between such an answer and the next run from the program that
// starts with 0x02.
inline DataPhase Analyse(const std::vector<Event>& events, uint8_t accept, size_t minFrameRun) {
  DataPhase d;
  int64_t first = -1, last = -1;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (first < 0) {
      if (e.fromHost && e.first == 0x02 && e.count >= minFrameRun) first = e.us;
      continue;
    }
    // An answer to a frame comes right after the program's bytes (keep-alives
    // of a final wait come after the device's own).
    if (e.fromHost || e.count != 1 || e.first != accept || !events[i - 1].fromHost) continue;
    ++d.frames;
    last = e.us;
    if (i + 1 < events.size() && events[i + 1].fromHost && events[i + 1].first == 0x02) {
      d.hostMs.push_back(static_cast<double>(events[i + 1].us - e.us) / 1000.0);
    }
  }
  if (first >= 0 && last > first) d.seconds = static_cast<double>(last - first) / 1e6;
  return d;
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

inline void PrintHostTimes(const DataPhase& d) {
  double mean = 0;
  for (double v : d.hostMs) mean += v;
  if (!d.hostMs.empty()) mean /= static_cast<double>(d.hostMs.size());
  std::printf("  host time per frame (device answer -> next frame): mean %.2f ms, median %.2f ms, p90 %.2f ms, "
              "max %.2f ms\n",
              mean, Percentile(d.hostMs, 0.5), Percentile(d.hostMs, 0.9), Percentile(d.hostMs, 1.0));
}

// The data phase as a share of a 115200-baud line's 11520 bytes/s.
inline void PrintLineShare(const DataPhase& d, size_t blockBytes, double target) {
  double throughput = d.seconds > 0 ? static_cast<double>(blockBytes) / d.seconds : 0;
  std::printf("  data phase %.2f s, %.0f bytes/s, ratio to 11520 bytes/s: %.3f (target >= %.2f)\n", d.seconds,
              throughput, throughput / 11520.0, target);
  PrintHostTimes(d);
}

// A scratch folder that is the program's folder for the run, holding the
// block file (and the proxy loaders, for the classic protocol).
class Workspace {
 public:
  Workspace(size_t blockBytes, uint32_t seed) : block_(Pattern(blockBytes, seed)) {
    ok_ = !folder_.path().empty() && tolvar::test::SaveFileBytes(BlockPath(), block_);
    if (!ok_) std::fprintf(stderr, "cannot write %s\n", BlockPath().c_str());
  }

  bool Ok() const { return ok_; }
  std::string Folder() const { return folder_.path(); }
  std::string File(const std::string& name) const { return folder_.File(name); }
  std::string BlockPath() const { return File("block.bin"); }
  const std::vector<uint8_t>& Block() const { return block_; }

 private:
  tolvar::test::ProgramFolder folder_;
  std::vector<uint8_t> block_;
  bool ok_ = false;
};

struct Run {
  int result = -1;
  double seconds = 0;             // the whole upgrade
  std::vector<uint8_t> received;  // the device's block; empty unless it kept exactly one
  DataPhase data;
};

// Runs `upgrade` against `scanner` behind `adapter` (a pty device or the
// pipe socket, not started yet) and records the exchange; `accept` and
// `minFrameRun` as for Analyse.
template <typename Adapter, typename Upgrade>
Run RunUpgrade(tolvar::sim::VirtualScanner& scanner, Adapter& adapter, uint8_t accept, size_t minFrameRun,
               Upgrade upgrade) {
  Run run;
  Timeline timeline;
  adapter.SetTap([&](bool fromHost, const uint8_t* bytes, size_t count) { timeline.Add(fromHost, bytes, count); });
  std::string error;
  if (!adapter.Start(&error)) {
    std::fprintf(stderr, "device: %s\n", error.c_str());
    return run;
  }
  int64_t t0 = SteadyUs();
  run.result = upgrade();
  run.seconds = static_cast<double>(SteadyUs() - t0) / 1e6;
  adapter.Stop();
  auto blocks = scanner.Blocks();
  if (blocks.size() == 1) run.received = blocks[0].data;
  run.data = Analyse(timeline.Events(), accept, minFrameRun);
  return run;
}

// The COM port of the pseudo-terminal runs.
constexpr int kPtyCom = 10;

// Runs `upgrade` against a scanner of `config` on a pseudo-terminal at COM
// kPtyCom, which accepts a frame with '*'.
template <typename Upgrade>
Run RunOnPty(const tolvar::sim::ScannerConfig& config, const Workspace& workspace, Upgrade upgrade) {
  const std::string mapFile = workspace.File("serialcomm");
  tolvar::test::ScopedEnvVar map("TOLVAR_SERIALCOMM", mapFile);
  tolvar::sim::VirtualScanner scanner(config);
  tolvar::sim::PtyOptions options;
  options.comPort = kPtyCom;
  options.serialCommFile = mapFile;
  tolvar::sim::PtyAdapter device(scanner, options);
  return RunUpgrade(scanner, device, '*', 100, upgrade);
}

}  // namespace bench
