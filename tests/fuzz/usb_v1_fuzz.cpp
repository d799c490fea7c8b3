// Fuzzes the USB V1 upgrader with the loader's answers: the input's first
// three bytes choose the link, the frame size and the block's size; the rest
// is what the loader sends back and when (see fuzz_device.h). Whatever it
// answers, every data packet the host sends is well formed and carries the
// block's bytes in order.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_device.h"
#include "protocols/usb_v1_upgrader.h"

namespace {

using tolvar::fuzz::Check;
using Bytes = std::vector<uint8_t>;

uint32_t LittleEndian32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t Crc(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

// The host's writes after the dictate and the parameter packet: data packets
// only, each the next slice of the block or the previous one again. Returns
// where the last slice ends.
size_t CheckDataPackets(const std::vector<Bytes>& writes, const Bytes& block, int frameSize) {
  size_t at = 0, n = 0;  // the previous packet's slice
  for (size_t i = 2; i < writes.size(); ++i) {
    const Bytes& p = writes[i];
    Check(p.size() >= 8 && p[0] == 0x02 && p[1] == 0x02);
    const size_t m = size_t{p[2]} << 8 | p[3];
    Check(m > 0 && p.size() == ((m + 8) % 32 == 0 ? m + 9 : m + 8));
    Check(LittleEndian32(&p[4 + m]) == Crc(p.data(), m + 4));
    auto slice = [&](size_t from) {
      return from <= block.size() && m == std::min<size_t>(static_cast<size_t>(frameSize), block.size() - from) &&
             std::equal(p.begin() + 4, p.begin() + 4 + static_cast<long>(m), block.begin() + static_cast<long>(from));
    };
    const size_t next = i == 2 ? 0 : at + n;
    if (slice(next)) {
      at = next;
    } else {
      Check(i > 2 && slice(at));  // the same packet again
    }
    n = m;
  }
  return at + n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int port = (data[0] & 1) ? 0 : 3;
  const int frameSize = 1 + (data[0] >> 1);
  const size_t blockSize = (data[1] | size_t{data[2]} << 8) % 2049;
  Bytes block(blockSize);
  for (size_t i = 0; i < blockSize; ++i) block[i] = static_cast<uint8_t>(i * 131 + (i >> 8));

  tolvar::fuzz::DeviceScope scope;
  const std::string path = tolvar::fuzz::ScratchFolder() + "/block.bin";
  FILE* file = std::fopen(path.c_str(), "wb");
  Check(file != nullptr && std::fwrite(block.data(), 1, block.size(), file) == block.size());
  std::fclose(file);

  tolvar::CkVEXZRUgdUSBV1 upgrader;
  tolvar::fuzz::ScriptedDevice device(data + 3, size - 3, &upgrader.userBreak);
  scope.Attach(device);
  upgrader.port = port;
  upgrader.bulkToSerial = 1;
  upgrader.firmwarePath = path;
  upgrader.frameSize = frameSize;
  const int result = upgrader.RunUsbV1Upgrade();

  switch (result) {
    case tolvar::Success:
      Check(upgrader.stage == tolvar::Finished && upgrader.sentBytes == static_cast<int>(blockSize));
      break;
    case tolvar::UserBreak:
    case tolvar::Timeout:
    case tolvar::UnexpectedByte:
    case tolvar::UnknownError:
    case tolvar::TooManyErrors:
      Check(upgrader.stage != tolvar::Finished);
      break;
    default:
      Check(false);
  }
  Check(upgrader.errorCount <= 17);
  Check(!upgrader.channel.isOpen);

  const auto& writes = device.written;
  if (writes.size() >= 2) {
    const Bytes& param = writes[1];
    Check(param.size() == 17 && LittleEndian32(&param[5]) == blockSize &&
          LittleEndian32(&param[9]) == static_cast<uint32_t>(frameSize) &&
          LittleEndian32(&param[13]) == Crc(param.data(), 13));
  }
  const size_t sent = CheckDataPackets(writes, block, frameSize);
  // Only bytes that went out can have been acknowledged.
  Check(upgrader.sentBytes >= 0 && static_cast<size_t>(upgrader.sentBytes) <= sent);
  if (result == tolvar::Success) Check(sent == blockSize);
  return 0;
}
