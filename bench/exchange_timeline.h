#pragma once
// Shared by the protocol benchmarks: a time-stamped record of the bytes a
// virtual scanner adapter exchanged with the program, taken on the device
// side, and the figures drawn from it.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

inline int64_t SteadyUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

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

// Deterministic block contents.
inline std::vector<uint8_t> Pattern(size_t count, uint32_t seed) {
  std::vector<uint8_t> out(count);
  uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

inline bool SaveFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// A fresh private folder under /tmp ("" on failure).
inline std::string MakeTempFolder() {
  char pattern[] = "/tmp/tolvar-bench-XXXXXX";
  return mkdtemp(pattern) != nullptr ? std::string(pattern) : std::string();
}

}  // namespace bench
