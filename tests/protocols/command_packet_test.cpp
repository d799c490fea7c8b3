// Command packets: sending, receiving with its time limits, and the two
// request forms, against scripted bytes in virtual time.
#include <gmock/gmock.h>

#include "protocol_fixture.h"
#include "protocols/command_packet.h"
#include "protocols/upgrader.h"

namespace tolvar::test {
namespace {

using ::testing::ElementsAreArray;

// Fixture for the packet helpers: each test opens a channel to the scripted device at 115200 baud,
// and port 0 selects the data pipe, whose writes the tests read back with baud 0.
class CommandPackets : public ProtocolTest {
 protected:
  // ASSERT_EQ in a void helper only returns from the helper, so a failed open still lets the
  // calling test run on.
  void Open(CkVEXUgd& up, int port = ScriptedDevice::kPort) { ASSERT_EQ(up.channel.Open(port, 115200), 1); }
};

// A reply from the device is framed exactly like a command, so CommandPacket builds both the
// scripted answers and the expected writes.
Bytes Reply(std::string_view payload) { return CommandPacket(payload); }

// Packet size is the payload plus eight framing bytes: a four-byte header before it and a
// four-byte CRC after it. On a serial port every byte is its own write; on the pipe the whole
// packet goes in one write.
TEST_F(CommandPackets, SendWritesTheFramedTextByteByByteOrWholeOnThePipe) {
  ScriptedDevice device;
  {
    CkVEXUgd up;
    Open(up);
    // "?OSVer" has six bytes, so 4 + 6 + 4 = 14 bytes go out.
    EXPECT_EQ(SendCommandPacket(up, "?OSVer"), 14);
    EXPECT_EQ(device.Written(), CommandPacket("?OSVer"));
    EXPECT_EQ(device.Writes().size(), 14u);  // one byte a write on a serial port
    // Longer than a 256-byte buffer can frame: nothing goes out.
    EXPECT_EQ(SendCommandPacket(up, std::string(249, 'x')), 0);
    // 248 + 8 = 256 fills the buffer exactly, the largest payload accepted.
    EXPECT_EQ(SendCommandPacket(up, std::string(248, 'x')), 256);
    // The 249-byte attempt added no writes; the 248-byte one added all 256 bytes singly.
    EXPECT_EQ(device.Writes().size(), 14u + 256u);
  }
  {
    CkVEXUgd up;
    // Port 0 is the pipe, so the same packet must leave as one write instead of thirteen.
    Open(up, 0);
    size_t before = device.Writes().size();
    EXPECT_EQ(SendCommandPacket(up, "@Exit"), 13);
    ASSERT_EQ(device.Writes().size(), before + 1);
    EXPECT_EQ(device.Writes().back().bytes, CommandPacket("@Exit"));
    EXPECT_EQ(device.Writes().back().baud, 0);
  }
}

// The table shows the receive limits: the four-byte header must be complete about 100 ms after the
// call, any later gap may be just under 3 s, and silence from the start ends in Timeout after
// about 3 s.
TEST_F(CommandPackets, ReceiveReplyCases) {
  Bytes ok = Reply("0");
  Bytes badCrc = ok;
  // Flipping one bit of the last CRC byte keeps the length and payload intact, so only the CRC
  // check can reject it.
  badCrc.back() ^= 0x01;
  // After 0x02 0x05 the length is big-endian: 0x00F9 is 249, one past the 248 that fits; the
  // resize adds 249 payload bytes and 4 CRC bytes.
  Bytes tooLong = {0x02, 0x05, 0x00, 0xF9};  // 249 bytes of payload declared
  tooLong.resize(4 + 249 + 4, 'A');
  // 0xFFFF declares 65535 payload bytes while only 600 bytes arrive, so the 103–104 ms bound shows
  // the length is refused from the header alone, before any payload is read.
  Bytes huge = {0x02, 0x05, 0xFF, 0xFF};
  huge.resize(600, 'B');
  struct Case {
    const char* name;
    std::vector<std::pair<int, Bytes>> script;  // ms after the call, bytes
    // result is the number of bytes stored on success (9 for the payload "0", 8 for an empty one)
    // or an error code; minMs and maxMs bound the virtual time the call takes.
    int result;
    int minMs, maxMs;
  };
  const std::vector<Case> cases = {
      {"valid reply", {{0, ok}}, 9, 103, 110},
      {"stray bytes first", {{0, {0x3C, 0x00}}, {20, ok}}, 9, 120, 130},
      {"N = 0", {{0, Reply("")}}, 8, 103, 110},
      {"248 bytes of payload", {{0, Reply(std::string(248, 'p'))}}, 256, 103, 110},
      {"payload in pieces, gaps under 3 s", {{0, Bytes(ok.begin(), ok.begin() + 5)}, {2900, Bytes(ok.begin() + 5, ok.end())}},
       9, 2900, 2910},
      {"header later than 100 ms", {{0, {0x02}}, {150, Bytes(ok.begin() + 1, ok.end())}}, UnknownError, 103, 104},
      {"header incomplete after 100 ms", {{0, {0x02, 0x05, 0x00}}, {150, Bytes(ok.begin() + 3, ok.end())}},
       UnknownError, 103, 104},
      {"second byte not 0x05", {{0, {0x02, 0x06, 0x00, 0x01, '0', 0, 0, 0, 0}}}, UnknownError, 103, 104},
      {"wrong CRC", {{0, badCrc}}, UnknownError, 103, 110},
      {"nothing at all", {}, Timeout, 3003, 3010},
      {"payload stops", {{0, Bytes(ok.begin(), ok.begin() + 6)}}, Timeout, 3100, 3115},
      {"declared payload over 248", {{0, tooLong}}, UnknownError, 103, 104},
      {"declared payload of 65535", {{0, huge}}, UnknownError, 103, 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    CkVEXUgd up;
    Open(up);
    int64_t t0 = NowMs();
    // Bytes are queued at virtual times counted from t0, so the time limits can be checked to the
    // millisecond without real waiting.
    for (const auto& [at, bytes] : c.script) device.SendAt(t0 + at, bytes);
    // A heap buffer of exactly the documented size, so that a write past it
    // shows under AddressSanitizer.
    std::vector<uint8_t> buffer(kCommandBufferSize, 0);
    // The reply must fit the buffer, because a 248-byte payload already makes 256 bytes.
    EXPECT_EQ(ReceiveReplyPacket(up, buffer.data()), c.result);
    int took = static_cast<int>(NowMs() - t0);
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    if (c.result > 0) {
      // On success the buffer holds the whole packet, header and CRC included; every multi-part
      // script here delivers the bytes of ok, and the stray bytes in front of it are not stored.
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.result), c.script.size() == 1 ? c.script[0].second : ok);
    }
  }
}

// Each stray 0x55 byte restarts the wait: the bytes come 2.5 s apart, under the 3 s gap limit, and
// the reply follows the last of them by 2 s, so a reply at 22 s is still taken.
TEST_F(CommandPackets, StrayBytesKeepTheHuntGoing) {
  ScriptedDevice device;
  CkVEXUgd up;
  Open(up);
  int64_t t0 = NowMs();
  for (int k = 1; k <= 8; ++k) device.SendAt(t0 + 2500 * k, {0x55});
  device.SendAt(t0 + 22000, Reply("0"));
  uint8_t buffer[kCommandBufferSize] = {};
  EXPECT_EQ(ReceiveReplyPacket(up, buffer), 9);
  // 22000 ms for the reply plus about 100 ms, the same delay a valid reply shows at t0.
  EXPECT_GE(NowMs() - t0, 22100);
}

// A user break during a receive returns UserBreak within a poll or two; on a serial port it also
// closes the channel, while on the pipe usbPipeOpen stays 1.
TEST_F(CommandPackets, StopClosesASerialPortButLeavesThePipeOpen) {
  for (int port : {ScriptedDevice::kPort, 0}) {
    SCOPED_TRACE(port);
    ScriptedDevice device;
    CkVEXUgd up;
    Open(up, port);
    int64_t t0 = NowMs();
    // The header announces five payload bytes that never come, so the receive is still waiting
    // when the break is raised.
    device.SendAt(t0, {0x02, 0x05, 0x00, 0x05});  // the break comes while the payload is awaited
    // The hook raises userBreak once 500 ms of virtual time have passed since t0.
    clock.SetHook([&] {
      if (NowMs() - t0 >= 500) up.userBreak = 1;
    });
    uint8_t buffer[kCommandBufferSize] = {};
    EXPECT_EQ(ReceiveReplyPacket(up, buffer), UserBreak);
    clock.SetHook(nullptr);
    EXPECT_LE(NowMs() - t0, 510);  // within a poll or two
    if (port == 0) {
      EXPECT_EQ(usbPipeOpen.load(), 1);
    } else {
      EXPECT_EQ(up.channel.isOpen, 0);
      EXPECT_FALSE(device.SerialOpen());
    }
    // A stop before anything arrived ends the hunt the same way.
    up.userBreak = 1;
    EXPECT_EQ(ReceiveReplyPacket(up, buffer), UserBreak);
  }
}

// ConfirmCommand sends the command once and returns true only for a reply with a valid CRC whose
// first payload byte is '0'; any further payload text is ignored.
TEST_F(CommandPackets, ConfirmCommandAcceptsOnlyAValidZeroStatus) {
  Bytes badCrc = Reply("0");
  // Flipping the top bit of the last CRC byte leaves the status byte '0' in place, so only the CRC
  // check can refuse it.
  badCrc.back() ^= 0x80;
  struct Case {
    const char* name;
    Bytes reply;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"0", Reply("0"), true},
      {"0 with more text", Reply("0K"), true},
      {"1", Reply("1"), false},
      {"wrong CRC", badCrc, false},
      {"N = 0: offset 4 is the CRC's first byte", {0x02, 0x05, 0x00, 0x00, 0x8D, 0x86, 0xD5, 0x7C}, false},
      {"no reply", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    // The device answers only once everything written equals the single "!Frames:3" packet; an
    // empty reply means no answer at all, which ConfirmCommand has to report as false.
    device.OnWrite([&](ScriptedDevice& d, const ScriptedDevice::Write&) {
      if (d.Written() == CommandPacket("!Frames:3") && !c.reply.empty()) d.Send(c.reply, 2);
    });
    CkVEXUgd up;
    Open(up);
    EXPECT_EQ(ConfirmCommand(up, "!Frames:3"), c.accepted);
    // Only one packet goes out, whatever the answer: a refused or missing reply is not retried.
    EXPECT_EQ(device.Written(), CommandPacket("!Frames:3"));
  }
}

// On success QueryDevice returns 2, copies the payload into the answer buffer cut to size − 1
// bytes, and logs "query: answer" with CR LF. On failure it returns the receive error, leaves the
// answer empty and logs only the "?OSVer: " prefix.
TEST_F(CommandPackets, QueryDeviceCopiesTheAnswerAndLogsIt) {
  struct Case {
    const char* name;
    Bytes reply;
    int result;
    std::string answer;
    std::string texts;
  };
  // 200 bytes against a 128-byte buffer: 127 are kept and the last byte holds the terminator.
  std::string longAnswer(200, 'v');
  const std::vector<Case> cases = {
      {"answer", Reply("NO OS"), 2, "NO OS", "?OSVer: NO OS\r\n"},
      {"empty answer", Reply(""), 2, "", "?OSVer: \r\n"},
      {"answer longer than the buffer", Reply(longAnswer), 2, longAnswer.substr(0, 127),
       "?OSVer: " + longAnswer.substr(0, 127) + "\r\n"},
      {"no answer", {}, Timeout, "", "?OSVer: "},
      {"damaged answer", Join({{0x02, 0x05, 0x00, 0x01, 'x'}, {1, 2, 3, 4}}), UnknownError, "", "?OSVer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    Bytes query = CommandPacket("?OSVer");
    // The reply is sent only after the complete query packet has arrived.
    device.OnWrite([&](ScriptedDevice& d, const ScriptedDevice::Write&) {
      if (device.Written() == query && !c.reply.empty()) d.Send(c.reply, 2);
    });
    {
      CkVEXUgd up;
      Open(up);
      char answer[128] = {};
      EXPECT_EQ(QueryDevice(up, "?OSVer", answer, sizeof answer), c.result);
      EXPECT_EQ(std::string(answer), c.answer);
    }
    // Texts() is read after up has left its scope.
    EXPECT_EQ(Texts(), c.texts);
  }
}

}  // namespace
}  // namespace tolvar::test
