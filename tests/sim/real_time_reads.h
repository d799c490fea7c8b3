#pragma once
// Waits on a channel in real time, for the adapter tests that run the
// virtual scanner on its own threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "link/device_channel.h"

namespace tolvar::sim {

// Reads for up to `ms`, stopping early once `want` bytes came.
inline std::vector<uint8_t> ReadFor(DeviceChannel& ch, int ms, size_t want = SIZE_MAX) {
  std::vector<uint8_t> got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end && got.size() < want) {
    uint8_t buf[256];
    int n = ch.Read(buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return got;
}

// True once `done` holds, false when `ms` passed first.
inline bool WaitFor(const std::function<bool()>& done, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tolvar::sim
