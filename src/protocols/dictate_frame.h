#pragma once
// The short command frame for a device's application or boot loader:
// 7E 00, payload length (big-endian), payload, check byte. A device that
// accepts it answers 0x06.
#include <cstdint>
#include <string_view>
#include <vector>

namespace tolvar {

std::vector<uint8_t> DictateFrame(std::string_view payload);

constexpr uint8_t kAck = 0x06;

}  // namespace tolvar
