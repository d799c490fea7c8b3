/*
 * Builds the short command frame around a payload and seals it with an XOR check byte that starts
 * from 0xFF.
 */
#include "protocols/dictate_frame.h"

#include "platform/byte_order.h"

namespace tolvar {

std::vector<uint8_t> DictateFrame(std::string_view payload) {
  std::vector<uint8_t> frame;
  frame.reserve(payload.size() + 5);
  frame.push_back(0x7E);
  frame.push_back(0x00);
  // Grows the frame to four bytes so the length can then be written into bytes 2 and 3.
  frame.resize(4);
  PutBigEndian16(&frame[2], static_cast<uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The check byte covers the length and the payload.
  uint8_t check = 0xFF;
  for (size_t i = 2; i < frame.size(); ++i) check ^= frame[i];
  frame.push_back(check);
  return frame;
}

}  // namespace tolvar
