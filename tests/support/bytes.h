#pragma once
// Byte strings in test expectations.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tolvar::test {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Occurrences of a byte string in `hay`, not overlapping.
inline size_t CountBytes(const Bytes& hay, const Bytes& needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end()); it != hay.end();
       it = std::search(it + static_cast<ptrdiff_t>(needle.size()), hay.end(), needle.begin(), needle.end())) {
    ++n;
  }
  return n;
}

}  // namespace tolvar::test
