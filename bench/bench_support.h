#pragma once
// Shared by the benchmark programs: the clock they read and deterministic
// block contents. Their files go to the tests' scratch folders
// (support/temp_files.h).
#include <chrono>
#include <cstdint>
#include <vector>

namespace bench {

inline int64_t SteadyUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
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

}  // namespace bench
