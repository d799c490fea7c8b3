#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tolvar {

// printf into a std::string: the operator texts of the window and the log.
template <typename... Args>
std::string TextFormat(const char* format, Args... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, args...);
  text.resize(static_cast<size_t>(n));
  return text;
}

// Milliseconds as whole seconds, rounded up; a negative time (not known) stays -1.
inline int64_t WholeSeconds(int64_t ms) { return ms < 0 ? -1 : (ms + 999) / 1000; }

}  // namespace tolvar
