// The USB V1 protocol: whole blocks against the virtual scanner's V1 loader
// on the data pipe and the virtual COM port, the dictate and configuration
// waits, failures and STOP, in virtual time.
#include <gmock/gmock.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "protocol_fixture.h"
#include "protocols/dictate_frame.h"
#include "protocols/usb_v1_upgrader.h"
#include "sim/adapters/in_process.h"
#include "sim/virtual_scanner.h"

namespace tolvar::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the program must write for a block: the dictate, the parameter
// packet and one data packet per frameSize bytes.
Bytes ExpectedStream(const Bytes& block, int frameSize) {
  // The stream starts with the dictate frame and the parameter packet announcing the block length
  // and frame size.
  Bytes all = Join({DictateFrame("~UpgradeV1.0~"),
                    ParameterPacket(static_cast<uint32_t>(block.size()), static_cast<uint32_t>(frameSize))});
  // Cuts the block into frameSize pieces, the last one holding the remainder: 10000 bytes at 4000
  // give 4000, 4000 and 2000. An empty block adds no data packet.
  for (size_t at = 0; at < block.size(); at += static_cast<size_t>(frameSize)) {
    int n = static_cast<int>(std::min(block.size() - at, static_cast<size_t>(frameSize)));
    Bytes packet = DataPacket(block.data() + at, n);
    all.insert(all.end(), packet.begin(), packet.end());
  }
  return all;
}

class UsbV1 : public ProtocolTest {
 protected:
  // Port 0 means the data pipe; any other port sets bulkToSerial so the block goes over that COM
  // port.
  void SetUpUpgrader(CkVEXZRUgdUSBV1& up, const Bytes& block, int port = 0) {
    up.port = port;
    up.bulkToSerial = port != 0;
    up.frameSize = 4000;
    up.firmwarePath = BlockFile("block.bin", block);
  }
};

// errorCount starts at 9 to show that the transfer resets it. After Success the stage is Finished
// and the pipe count is back to 0.
TEST_F(UsbV1, WholeBlockOnThePipe) {
  Bytes block = PatternBytes(10000, 31);
  Model m(V1Device());
  CkVEXZRUgdUSBV1 up;
  SetUpUpgrader(up, block);
  up.errorCount = 9;  // reset by the transfer
  EXPECT_EQ(up.RunUsbV1Upgrade(), Success);
  EXPECT_EQ(up.stage, Finished);
  EXPECT_EQ(up.totalBytes, 10000);
  EXPECT_EQ(up.sentBytes, 10000);
  EXPECT_EQ(up.errorCount, 0);
  EXPECT_EQ(up.frameSize, 4000);
  EXPECT_EQ(usbPipeOpen.load(), 0);

  // Exactly one session, on port 0, and its bytes match ExpectedStream byte for byte. The scanner
  // stores one block of 3 frames whose announced length is 10000.
  auto sessions = m.link.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].port, 0);
  EXPECT_EQ(sessions[0].written, ExpectedStream(block, 4000));
  auto blocks = m.scanner.Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].data, block);
  EXPECT_EQ(blocks[0].frames, 3);
  EXPECT_EQ(blocks[0].announcedLength, 10000);

  std::string texts = Texts();
  // The logged "Frame Size = 4008" is the wire size of a full data packet for frameSize 4000, as
  // PacketSizesOnTheWire also shows.
  const std::string head =
      "\r\nOpen USB/COM0... OK!\r\nProbing ... OK!\r\nUpgrade Dictate... OK!\r\nWaiting for '<'...OK!"
      "\r\nPrepare data... \t\t \r\nTotal Size = 10000Bytes! \t\t \r\nDataType: 0! \t\t \r\nFrame Size = 4008!"
      "\r\nSend Frame ....OK!\r\nAnalysis Param data....OK!\r\nFlash Operate....OK!\r\nSend data......\r\n";
  const std::string tail = "\r\nConfig System .$.$.$..\r\n=== DOWNLOAD FINISHED(SUCCESSFUL)! ===\r\n";
  EXPECT_THAT(texts, StartsWith(head));
  EXPECT_THAT(texts, EndsWith(tail));
  ASSERT_GE(texts.size(), head.size() + tail.size());
  // Between head and tail sits "\r\nSpeed: <digits> bytes/s,0.0seconds!Errors: 0!". Only the
  // digits vary, so the checks match the fixed ends and require the rest to be digits.
  std::string middle = texts.substr(head.size(), texts.size() - head.size() - tail.size());
  // The speed depends on how long the transfer took.
  const std::string speed = "\r\nSpeed: ", rest = " bytes/s,0.0seconds!Errors: 0!";
  ASSERT_GT(middle.size(), speed.size() + rest.size()) << middle;
  EXPECT_EQ(middle.substr(0, speed.size()), speed);
  EXPECT_EQ(middle.substr(middle.size() - rest.size()), rest);
  std::string digits = middle.substr(speed.size(), middle.size() - speed.size() - rest.size());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << middle;
}

// Wire sizes come straight from the table: 8000 bytes go as two 4008-byte packets, 4024 as 4008
// and 33, 4001 as 4008 and 9. An empty block sends no data packet but still completes with a
// stored block of 0 frames.
TEST_F(UsbV1, PacketSizesOnTheWire) {
  struct Case {
    size_t size;
    bool pipe;
    std::vector<size_t> packets;  // sizes on the wire
  };
  const std::vector<Case> cases = {
      {8000, true, {4008, 4008}},
      {4024, true, {4008, 33}},
      {4001, false, {4008, 9}},
      {0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Model m(V1Device(c.pipe));
    Bytes block = PatternBytes(c.size, 32);
    {
      CkVEXZRUgdUSBV1 up;
      SetUpUpgrader(up, block, c.pipe ? 0 : kCom);
      EXPECT_EQ(up.RunUsbV1Upgrade(), Success);
    }
    auto sessions = m.link.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    // The pipe session reports baud 0; the COM port session runs at 115200.
    EXPECT_EQ(sessions[0].baud, c.pipe ? 0 : 115200);
    Bytes expected = ExpectedStream(block, 4000);
    EXPECT_EQ(sessions[0].written, expected);
    // 18 is the dictate frame and 17 the parameter packet (the size ParameterAcksHaveNoTimeLimit
    // keys on); every data packet adds its wire size.
    size_t total = 18 + 17;
    for (size_t p : c.packets) total += p;
    EXPECT_EQ(expected.size(), total);
    ASSERT_EQ(m.scanner.Blocks().size(), 1u);
    EXPECT_EQ(m.scanner.Blocks()[0].data, block);
    EXPECT_EQ(m.scanner.Blocks()[0].frames, static_cast<int>(c.packets.size()));
  }
}

class UsbV1Steps : public ProtocolTest {};

// After the dictate, SendUpgradeDictate needs an ACK (0x06) and then '<', each within 5 s. One '!'
// is allowed and restarts the limit: ACK at 4900, '!' at 9800 and '<' at 14700 are each 4900 ms
// apart and succeed. A second '!' or any other byte is UnexpectedByte, with that byte kept in
// badByte.
TEST_F(UsbV1Steps, DictateAndTheWaitForReady) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint8_t>> script;  // ms after the dictate, byte
    int result;
    uint8_t badByte;
    int maxMs;  // after the dictate
  };
  const std::vector<Case> cases = {
      {"ACK then '<'", {{5, 0x06}, {50, '<'}}, 0, 0, 60},
      {"ACK, '!' then '<'", {{5, 0x06}, {50, '!'}, {100, '<'}}, 0, 0, 110},
      {"'!' restarts the limit", {{4900, 0x06}, {9800, '!'}, {14700, '<'}}, 0, 0, 14710},
      {"'!' twice", {{5, 0x06}, {50, '!'}, {100, '!'}}, UnexpectedByte, '!', 110},
      {"another byte instead of '<'", {{5, 0x06}, {50, 'x'}}, UnexpectedByte, 'x', 60},
      {"another byte instead of the ACK", {{5, 0x15}}, UnexpectedByte, 0x15, 15},
      {"no ACK", {}, Timeout, 0, 5010},
      {"no '<'", {{5, 0x06}}, Timeout, 0, 5020},
      {"no '<' after '!'", {{5, 0x06}, {50, '!'}}, Timeout, 0, 5060},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    device.OnWrite([&](ScriptedDevice& d, const ScriptedDevice::Write&) {
      // The handler runs at the write, so script times count from the dictate, not from the call.
      for (const auto& [at, b] : c.script) d.SendAt(NowMs() + at, {b});
    });
    CkVEXZRUgdUSBV1 up;
    ASSERT_EQ(up.channel.Open(0, 115200), 1);
    int64_t t0 = NowMs();
    EXPECT_EQ(up.SendUpgradeDictate(), c.result);
    auto writes = device.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].bytes, DictateFrame("~UpgradeV1.0~"));
    // The dictate goes out 20 × 53 = 1060 ms after the call starts.
    EXPECT_EQ(writes[0].atMs - t0, 20 * 53);  // the pause of about a second
    if (c.result == UnexpectedByte) {
      EXPECT_EQ(up.badByte, c.badByte);
    }
    EXPECT_LE(NowMs() - writes[0].atMs, c.maxMs);
    // A Timeout only comes after more than 5000 ms without the expected byte.
    if (c.result == Timeout) {
      EXPECT_GT(NowMs() - writes[0].atMs, 5000);
    }
  }
}

// Two stale 0x55 bytes are queued before the call and get dropped. The three ACKs each arrive 60 s
// after the 17-byte parameter packet, yet SendParameters still returns 0, and the log shows three
// steps ending OK. totalBytes comes from the file size, 0x12345 = 74565.
TEST_F(UsbV1Steps, ParameterAcksHaveNoTimeLimit) {
  ScriptedDevice device;
  device.Send({0x55, 0x55});  // stale input, dropped first
  device.OnWrite([](ScriptedDevice& d, const ScriptedDevice::Write& w) {
    if (w.bytes.size() == 17) {
      d.Send({0x06}, 60000);
      d.Send({0x06}, 60000);
      d.Send({0x06}, 60000);
    }
  });
  CkVEXZRUgdUSBV1 up;
  up.frameSize = 4000;
  up.firmwarePath = BlockFile("block.bin", PatternBytes(0x12345, 33));
  ASSERT_EQ(up.channel.Open(0, 115200), 1);
  int64_t t0 = NowMs();
  EXPECT_EQ(up.SendParameters(), 0);
  EXPECT_GE(NowMs() - t0, 60000);
  EXPECT_EQ(up.totalBytes, 0x12345);
  ASSERT_EQ(device.Writes().size(), 1u);
  EXPECT_EQ(device.Writes()[0].bytes, ParameterPacket(0x12345, 4000));
  EXPECT_EQ(Texts(),
            "\r\nPrepare data... \t\t \r\nTotal Size = 74565Bytes! \t\t \r\nDataType: 0! \t\t \r\nFrame Size = 4008!"
            "\r\nSend Frame ....OK!\r\nAnalysis Param data....OK!\r\nFlash Operate....OK!\r\n");
}

// AwaitConfiguration has one 20 s limit from its start. '$' bytes are logged but never extend it:
// with the last '$' at 19950 and the ACK at 20500 the result is Timeout. Any byte other than '$'
// or ACK ends it as UnknownError with badByte set.
TEST_F(UsbV1Steps, ConfigurationWait) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint8_t>> script;
    int result;
    int minMs, maxMs;
    std::string texts;
  };
  const std::vector<Case> cases = {
      {"'$' then ACK", {{250, '$'}, {1500, 0x06}}, 0, 1500, 1610, "\r\nConfig System .$.."},
      {"'$' does not extend the limit", {{5000, '$'}, {10000, '$'}, {15000, '$'}, {19950, '$'}, {20500, 0x06}},
       Timeout, 20000, 20200, ""},
      {"ACK just before 20 s", {{19800, 0x06}}, 0, 19800, 19910, ""},
      {"silence", {}, Timeout, 20000, 20200, ""},
      {"another byte", {{300, 0x15}}, UnknownError, 300, 410, "\r\nConfig System ."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    {
      CkVEXZRUgdUSBV1 up;
      ASSERT_EQ(up.channel.Open(0, 115200), 1);
      int64_t t0 = NowMs();
      // Times are relative to t0, taken after the port opened.
      for (const auto& [at, b] : c.script) device.SendAt(t0 + at, {b});
      EXPECT_EQ(up.AwaitConfiguration(), c.result);
      int took = static_cast<int>(NowMs() - t0);
      EXPECT_GE(took, c.minMs);
      EXPECT_LE(took, c.maxMs);
      if (c.result == UnknownError) {
        EXPECT_EQ(up.badByte, 0x15);
      }
    }
    // An empty texts field means that case's log is not checked.
    if (!c.texts.empty()) {
      EXPECT_EQ(Texts(), c.texts);
    }
  }
}

// Failures of a whole run, each with its result and its log text.
TEST_F(UsbV1, FailureTable) {
  // A non-null model builds the virtual scanner with that change. A null model uses the scripted
  // device that script sets up. params then adjusts the upgrader after SetUpUpgrader.
  struct Row {
    const char* situation;
    std::function<void(sim::ScannerConfig&)> model;  // null: the scripted device below
    std::function<void(ScriptedDevice&)> script;
    std::function<void(CkVEXZRUgdUSBV1&)> params;
    int result;
    std::string logEnd;
  };
  // Scripted device whose handler answers the dictate-frame write with the given bytes through
  // AnswerWrite.
  auto dictateAnswers = [](Bytes answers) {
    return [answers](ScriptedDevice& d) { d.OnWrite(AnswerWrite(DictateFrame("~UpgradeV1.0~"), answers, 5)); };
  };
  const std::vector<Row> rows = {
      {"block file missing", [](sim::ScannerConfig&) {}, nullptr,
       [](CkVEXZRUgdUSBV1& up) { up.firmwarePath = "/no/such/block.bin"; }, OpenFileFailed,
       "\r\nOpen File(/no/such/block.bin) fail!\r\n" + kBreak},
      {"port does not open", [](sim::ScannerConfig&) {}, nullptr, [](CkVEXZRUgdUSBV1& up) { up.port = 9; }, ParamError,
       "\r\nOpen USB/COM9... Fail!\r\nparam error!\r\n" + kBreak},
      {"pipe does not open", nullptr, [](ScriptedDevice& d) { d.gone = true; }, nullptr, ParamError,
       "\r\nOpen USB/COM0... Fail!\r\nparam error!\r\n" + kBreak},
      {"no ACK to the dictate", SilentAt("v1dictate"), nullptr, nullptr, Timeout,
       "Upgrade Dictate... \r\nOver time!\r\n" + kBreak},
      {"no '<'", SilentAt("v1ready"), nullptr, nullptr, Timeout, "Waiting for '<'...\r\nOver time!\r\n" + kBreak},
      {"another byte after the dictate", StrayAt("v1dictate", {0x15}), nullptr, nullptr, UnexpectedByte,
       "Upgrade Dictate... \r\nReceive unknown character:[0x15]!\r\n" + kBreak},
      {"another byte instead of '<'", StrayAt("v1ready", {'x'}), nullptr, nullptr, UnexpectedByte,
       "Waiting for '<'...\r\nReceive unknown character:[0x78]!\r\n" + kBreak},
      {"'!' twice", nullptr, dictateAnswers({0x06, '!', '!'}), nullptr, UnexpectedByte,
       "Waiting for '<'...\r\nReceive unknown character:[0x21]!\r\n" + kBreak},
      {"parameter packet refused", StrayAt("v1param:3", {0x15}), nullptr, nullptr, UnknownError,
       "Analysis Param data....OK!\r\nFlash Operate....Fail! Unknown error!\r\n" + kBreak},
      {"0x04 for a data packet", [](sim::ScannerConfig& c) { c.abortFrame = 1; }, nullptr, nullptr, Timeout,
       "Send data......\r\n\rSend:  40%, 0.0seconds!\r\nOver time!\r\n" + kBreak},
      {"seventeenth error reply", RejectFrame(2, 17), nullptr, nullptr, TooManyErrors,
       "\r\nError Code:(15)\r\n\rSend:  80%, 0.0seconds!\r\nOver Errors[17]!\r\n" + kBreak},
      {"no final ACK within 20 s",
       [](sim::ScannerConfig& c) {
         // With three '$' 5500 ms apart, the row expects the 20 s configuration limit to run out
         // and the log to end on a dot.
         c.usbV1.dollarCount = 3;
         c.usbV1.dollarPeriodMs = 5500;
       },
       nullptr, nullptr, Timeout, ".\r\nOver time!\r\n" + kBreak},
      {"another byte while configuring", StrayAt("v1config", {0x55}), nullptr, nullptr, UnknownError,
       "\r\nConfig System . Unknown error!\r\n" + kBreak},
      {"frame size 0", [](sim::ScannerConfig&) {}, nullptr, [](CkVEXZRUgdUSBV1& up) { up.frameSize = 0; }, ParamError,
       "\r\nparam error!\r\n" + kBreak},
  };
  // Every failure must leave the stage short of Finished, close the channel and the pipe, and
  // still write the end stamp.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.situation);
    RowDevice device(V1Device(), row.model, row.script);
    {
      CkVEXZRUgdUSBV1 up;
      SetUpUpgrader(up, PatternBytes(10000, 34));
      if (row.params) row.params(up);
      EXPECT_EQ(up.RunUsbV1Upgrade(), row.result);
      EXPECT_NE(up.stage, Finished);  // a failure leaves the stage as it was
      EXPECT_EQ(up.channel.isOpen, 0);
      EXPECT_EQ(usbPipeOpen.load(), 0);
    }
    EXPECT_THAT(Texts(), EndsWith(row.logEnd));
    EXPECT_THAT(RawLog(), HasSubstr("\r\n===== End: "));
    // The missing file is noticed before any port opens, so the link has no session at all.
    if (row.result == OpenFileFailed) {
      EXPECT_TRUE(device.model->link.Sessions().empty());  // checked before any port
    }
  }
}

// Sixteen error replies to frame 0 are absorbed, while a seventeenth ends the run as TooManyErrors
// (see the failure table). errorCount keeps 16 after Success, and each reply logs its code in
// lower-case hex, "(ab)".
TEST_F(UsbV1, SixteenErrorRepliesAreTolerated) {
  sim::ScannerConfig config = V1Device();
  config.rejectFrame = 0;
  config.rejectTimes = 16;
  config.usbV1.errorCode = 0xAB;
  Model m(config);
  CkVEXZRUgdUSBV1 up;
  Bytes block = PatternBytes(9000, 35);
  SetUpUpgrader(up, block);
  ASSERT_EQ(up.RunUsbV1Upgrade(), Success);
  EXPECT_EQ(up.errorCount, 16);
  ASSERT_EQ(m.scanner.Blocks().size(), 1u);
  EXPECT_EQ(m.scanner.Blocks()[0].data, block);
  EXPECT_EQ(Count(Texts(), "\r\nError Code:(ab)\r\n"), 16u);
  EXPECT_THAT(Texts(), HasSubstr("seconds!Errors: 16!"));
}

// The hook deletes the block file once the scanner has seen any command. The run then fails at the
// file's second opening, after '<', with the stage already Sending.
TEST_F(UsbV1, BlockFileGoneAfterTheFirstCheck) {
  Model m(V1Device());
  CkVEXZRUgdUSBV1 up;
  SetUpUpgrader(up, PatternBytes(5000, 36));
  clock.SetHook([&] {
    if (!m.scanner.Commands().empty()) std::remove(up.firmwarePath.c_str());
  });
  EXPECT_EQ(up.RunUsbV1Upgrade(), OpenFileFailed);
  clock.SetHook(nullptr);
  EXPECT_EQ(up.stage, Sending);
  EXPECT_THAT(Texts(), EndsWith("Waiting for '<'...OK!\r\nOpen File(" + up.firmwarePath + ") fail!\r\n" + kBreak));
}

// Once the first 4000 bytes are acknowledged, the file is cut to 6000, so the 4000 bytes the next
// packet needs are not all there. The run stops with sentBytes 4000 and the scanner stores no
// block.
TEST_F(UsbV1, BlockFileShrinkingDuringTheTransferStopsIt) {
  // Never send stale bytes as firmware: a file cut short after its size was
  // announced ends the block.
  Model m(V1Device());
  CkVEXZRUgdUSBV1 up;
  SetUpUpgrader(up, PatternBytes(10000, 40));
  clock.SetHook([&] {
    if (up.sentBytes == 4000) truncate(up.firmwarePath.c_str(), 6000);
  });
  EXPECT_EQ(up.RunUsbV1Upgrade(), OpenFileFailed);
  clock.SetHook(nullptr);
  EXPECT_EQ(up.sentBytes, 4000);
  EXPECT_TRUE(m.scanner.Blocks().empty());
  EXPECT_THAT(Texts(), EndsWith("Send data......\r\n\r\nOpen File(" + up.firmwarePath + ") fail!\r\n" + kBreak));
}

// STOP lands either after packet 1 was acknowledged or during a one-minute silent wait for packet
// 2's reply. Both keep sentBytes at 4000 (40%), so an unanswered packet is not counted.
TEST_F(UsbV1, StopWhileSendingAndWhileWaitingForAReply) {
  struct Case {
    const char* name;
    std::function<void(sim::ScannerConfig&)> model;
    std::function<bool(CkVEXZRUgdUSBV1&, int64_t)> when;  // the upgrader, ms since the data began
    std::string logEnd;
  };
  const std::vector<Case> cases = {
      {"after an acknowledged packet", [](sim::ScannerConfig&) {},
       [](CkVEXZRUgdUSBV1& up, int64_t) { return up.sentBytes >= 4000; },
       "Send data......\r\n\rSend:  40%, 0.0seconds!\r\nUser Break!\r\n"},
      {"waiting a minute for a reply", SilentAt("v1data:1"),
       [](CkVEXZRUgdUSBV1&, int64_t ms) { return ms >= 60000; },
       "Send data......\r\n\rSend:  40%, 60.0seconds!\r\nUser Break!\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScannerConfig config = V1Device();
    c.model(config);
    Model m(config);
    {
      CkVEXZRUgdUSBV1 up;
      SetUpUpgrader(up, PatternBytes(10000, 37));
      int64_t sending = -1;
      clock.SetHook([&] {
        // Records when the data phase begins: stage Sending, block size known, no block stored
        // yet.
        if (sending < 0 && m.scanner.Blocks().empty() && up.stage == Sending && up.totalBytes == 10000) {
          sending = NowMs();
        }
        if (sending >= 0 && c.when(up, NowMs() - sending)) up.userBreak = 1;
      });
      EXPECT_EQ(up.RunUsbV1Upgrade(), UserBreak);
      clock.SetHook(nullptr);
      EXPECT_EQ(usbPipeOpen.load(), 0);
      EXPECT_EQ(up.sentBytes, 4000);
    }
    EXPECT_THAT(Texts(), EndsWith(c.logEnd));
  }
}

// The pipe is polled every 3 ms and never reports ready. The 20000th poll sets userBreak, so the
// run lasts about 60000 ms of virtual time, writes nothing and stops the log at "Probing ... ".
TEST_F(UsbV1, PipeThatNeverBecomesReadyWaitsUntilStopBetweenPolls) {
  ScriptedDevice device;
  device.pipeReady = false;
  CkVEXZRUgdUSBV1 up;
  int polls = 0;
  device.onPipePoll = [&] {
    if (++polls == 20000) up.userBreak = 1;
  };
  up.frameSize = 4000;
  up.firmwarePath = BlockFile("block.bin", PatternBytes(100, 38));
  up.port = 0;
  int64_t t0 = NowMs();
  EXPECT_EQ(up.RunUsbV1Upgrade(), UserBreak);
  device.onPipePoll = nullptr;
  EXPECT_GE(NowMs() - t0, 20000 * 3 - 3);  // polled every 3 ms
  EXPECT_LE(NowMs() - t0, 20000 * 3 + 3);
  EXPECT_EQ(usbPipeOpen.load(), 0);
  EXPECT_TRUE(device.Writes().empty());
  EXPECT_EQ(Texts(), "\r\nOpen USB/COM0... OK!\r\nProbing ... \r\nUser Break!\r\n");
}

// The run goes on a worker thread while this thread watches the virtual clock. After 600000 ms (or
// a 60 s real-time guard) it checks the stage is still Probing and only then sets userBreak.
TEST_F(UsbV1, PipeThatNeverBecomesReadyWaitsUntilStopFromAnotherThread) {
  ScriptedDevice device;
  device.pipeReady = false;
  CkVEXZRUgdUSBV1 up;
  up.frameSize = 4000;
  up.firmwarePath = BlockFile("block.bin", PatternBytes(100, 39));
  up.port = 0;
  const int64_t t0 = NowMs();
  int result = 0;
  std::thread worker([&] { result = up.RunUsbV1Upgrade(); });
  // Ten minutes of virtual time without a limit, then the operator stops.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (NowMs() - t0 < 600000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(up.stage, Probing);
  up.userBreak = 1;
  worker.join();
  EXPECT_EQ(result, UserBreak);
  EXPECT_GE(NowMs() - t0, 600000);
  EXPECT_EQ(usbPipeOpen.load(), 0);
  EXPECT_EQ(Texts(), "\r\nOpen USB/COM0... OK!\r\nProbing ... \r\nUser Break!\r\n");
}

}  // namespace
}  // namespace tolvar::test
