// The frames and packets of every protocol, byte for byte.
#include <gmock/gmock.h>

#include "protocol_fixture.h"
#include "protocols/command_packet.h"
#include "protocols/dictate_frame.h"
#include "protocols/proxy_loader.h"
#include "protocols/upgrader.h"
#include "protocols/usb_v1_upgrader.h"

namespace tolvar::test {
namespace {

using ::testing::ElementsAreArray;

// Each dictate frame is 0x7E, two zero bytes, a length byte (0x08 for the eight characters of
// "~upDate~"), the text itself, then one trailing byte.
TEST(WireFormat, DictateFrames) {
  EXPECT_THAT(DictateFrame("~upDate~"),
              ElementsAreArray({0x7E, 0x00, 0x00, 0x08, 0x7E, 0x75, 0x70, 0x44, 0x61, 0x74, 0x65, 0x7E, 0xC6}));
  Bytes v1 = DictateFrame("~UpgradeV1.0~");
  Bytes expected = {0x7E, 0x00, 0x00, 0x0D};
  // Only the header and the trailing 0xDB are written out; the 13 text bytes are copied from the
  // string.
  for (char c : std::string("~UpgradeV1.0~")) expected.push_back(static_cast<uint8_t>(c));
  expected.push_back(0xDB);
  EXPECT_EQ(v1, expected);
  // 4 header bytes + 13 text bytes + 1 trailing byte = 18.
  EXPECT_EQ(v1.size(), 18u);
}

TEST(WireFormat, CommandPackets) {
  EXPECT_THAT(CommandPacket("?OSVer"),
              ElementsAreArray({0x02, 0x05, 0x00, 0x06, 0x3F, 0x4F, 0x53, 0x56, 0x65, 0x72, 0xF6, 0xBF, 0xCF, 0x62}));
  // An empty command is still 8 bytes: the 4-byte header and a 4-byte CRC.
  EXPECT_THAT(CommandPacket(""), ElementsAreArray({0x02, 0x05, 0x00, 0x00, 0x8D, 0x86, 0xD5, 0x7C}));
  // The length is big-endian and the CRC covers the header.
  Bytes big = CommandPacket(std::string(248, 'x'));
  // 4-byte header + 248 text bytes + 4-byte CRC = 256.
  ASSERT_EQ(big.size(), 256u);
  EXPECT_EQ(big[2], 0x00);
  EXPECT_EQ(big[3], 0xF8);
  uint32_t crc = ReferenceCrc32(big.data(), 252);
  EXPECT_THAT(Bytes(big.end() - 4, big.end()),
              ElementsAreArray({static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                                static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}));
}

TEST(WireFormat, UsbV1Packets) {
  // The address 0x12345 and the count 4000 (0x0FA0) each go out as four little-endian bytes, after
  // a zero byte; with it the length is 9.
  EXPECT_THAT(ParameterPacket(0x12345, 4000),
              ElementsAreArray({0x02, 0x02, 0x00, 0x09, 0x00, 0x45, 0x23, 0x01, 0x00, 0xA0, 0x0F, 0x00, 0x00, 0x89,
                                0x24, 0x45, 0x6D}));
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_THAT(DataPacket(abc, 3), ElementsAreArray({0x02, 0x02, 0x00, 0x03, 0x61, 0x62, 0x63, 0x62, 0x58, 0xEB, 0x9F}));

  // n + 8 a multiple of 32 takes one padding byte outside length and CRC.
  struct Case {
    int n;
    size_t size;
  };
  // For example, n=24 gives 24+8=32, a multiple of 32, so 33 bytes; n=23 gives 31 and n=4000 gives
  // 4008, with no padding.
  for (Case c : {Case{4000, 4008}, Case{24, 33}, Case{56, 65}, Case{23, 31}, Case{25, 33}, Case{0, 8}}) {
    Bytes data = PatternBytes(static_cast<size_t>(c.n), 7);
    Bytes packet = DataPacket(data.data(), c.n);
    ASSERT_EQ(packet.size(), c.size) << c.n;
    EXPECT_EQ(packet[2] << 8 | packet[3], c.n);
    uint32_t crc = ReferenceCrc32(packet.data(), static_cast<size_t>(c.n) + 4);
    const uint8_t* at = packet.data() + 4 + c.n;
    // Unlike the command packet's CRC, this one is stored little-endian.
    EXPECT_EQ(static_cast<uint32_t>(at[0] | at[1] << 8 | at[2] << 16) | static_cast<uint32_t>(at[3]) << 24, crc)
        << c.n;
  }
}

}  // namespace
}  // namespace tolvar::test
