#pragma once
// Shared by the virtual scanner's own source files; not for its users.
#include <cstdint>
#include <string>
#include <vector>

namespace tolvar::sim::internal {

constexpr int64_t kUsPerMs = 1000;
// A frame or packet whose next byte is this late is dropped; the parser then
// hunts for a new start byte.
constexpr int64_t kStallUs = 1000 * kUsPerMs;
// Larger blocks are refused: no scanner flash is that big.
constexpr int64_t kMaxBlockBytes = 64ll * 1024 * 1024;

inline bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Own byte helpers on purpose: an independent model of the device shares no wire-format code with the program.
inline void PutBe32(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 24));
  v.push_back(static_cast<uint8_t>(x >> 16));
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t GetBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

}  // namespace tolvar::sim::internal
