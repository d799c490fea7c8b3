// Fuzzes the receiving side of the command packets: the device's replies
// (their bytes and when they arrive, see fuzz_device.h) go to
// ReceiveReplyPacket, QueryDevice and ConfirmCommand on the virtual clock.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_device.h"
#include "protocols/command_packet.h"
#include "protocols/upgrader.h"

namespace {

using tolvar::fuzz::Check;

// What a successful receive promises: a whole, checked packet.
void CheckPacket(int result, const uint8_t* buffer) {
  if (result <= 0) {
    Check(result == tolvar::UserBreak || result == tolvar::Timeout || result == tolvar::UnknownError);
    return;
  }
  Check(result >= 8 && result <= tolvar::kCommandBufferSize);
  Check(buffer[0] == 0x02 && buffer[1] == 0x05);
  const int payload = buffer[2] * 256 + buffer[3];
  Check(result == payload + 8);
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), buffer, static_cast<uInt>(payload + 4));
  const uint8_t* stored = buffer + 4 + payload;
  Check(crc == (uLong{stored[0]} << 24 | uLong{stored[1]} << 16 | uLong{stored[2]} << 8 | stored[3]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte: the answer buffer's size and whether the link is the
  // data pipe (port 0) or a serial port.
  const int capacity = 1 + (data[0] & 0x3F);
  const int port = (data[0] & 0x40) ? 0 : 3;
  tolvar::fuzz::DeviceScope scope;
  tolvar::CkVEXUgd upgrader;
  tolvar::fuzz::ScriptedDevice device(data + 1, size - 1, &upgrader.userBreak);
  scope.Attach(device);
  Check(upgrader.channel.Open(port, 115200) == 1);

  // Exactly the buffer the callers promise, so that any write past it shows.
  auto buffer = std::make_unique<uint8_t[]>(tolvar::kCommandBufferSize);
  std::memset(buffer.get(), 0, tolvar::kCommandBufferSize);
  CheckPacket(tolvar::ReceiveReplyPacket(upgrader, buffer.get()), buffer.get());

  auto answer = std::make_unique<char[]>(static_cast<size_t>(capacity));
  std::memset(answer.get(), 0, static_cast<size_t>(capacity));
  int result = tolvar::QueryDevice(upgrader, "?OSVer", answer.get(), capacity);
  Check(result == 2 || result == tolvar::UserBreak || result == tolvar::Timeout || result == tolvar::UnknownError);
  Check(std::memchr(answer.get(), '\0', static_cast<size_t>(capacity)) != nullptr);

  tolvar::ConfirmCommand(upgrader, "!DataLens:8180");
  upgrader.WriteEndStamp();
  return 0;
}
