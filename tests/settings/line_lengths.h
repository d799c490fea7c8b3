#pragma once
// Shared by the INI text and settings file tests.
#include <string>
#include <vector>

namespace tolvar {

// Every physical line's length, CR LF not counted.
inline std::vector<size_t> LineLengths(const std::string& text) {
  std::vector<size_t> lengths;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    lengths.push_back(end - pos);
    pos = end + 2;
  }
  return lengths;
}

}  // namespace tolvar
