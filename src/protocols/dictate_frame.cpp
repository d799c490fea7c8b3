#include "protocols/dictate_frame.h"

namespace tolvar {

std::vector<uint8_t> DictateFrame(std::string_view payload) {
  std::vector<uint8_t> frame;
  frame.reserve(payload.size() + 5);
  frame.push_back(0x7E);
  frame.push_back(0x00);
  frame.push_back(static_cast<uint8_t>((payload.size() >> 8) & 0xFF));
  frame.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The check byte covers the length and the payload.
  uint8_t check = 0xFF;
  for (size_t i = 2; i < frame.size(); ++i) check ^= frame[i];
  frame.push_back(check);
  return frame;
}

}  // namespace tolvar
