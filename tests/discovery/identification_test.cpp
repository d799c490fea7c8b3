/*
 * Tests the calls that find a scanner's baud rate and read its identification reply, on the
 * virtual clock, against a simulated scanner (Attached, set up through ScannerConfig) or a
 * ScriptedDevice whose handlers answer chosen writes. FindBaudRate and ProbePort are checked for
 * what they return and for the rates the port was opened at, in order. ReadIdentification is
 * checked for how it cuts the reply's text out of its frame and keeps it inside a buffer of
 * kReplyBufferSize. Most cases end by checking that the serial port is closed again.
 */
#include "discovery/identification.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "link/device_channel.h"
#include "sim/adapters/in_process.h"
#include "sim/virtual_scanner.h"
#include "support/discovery_fixtures.h"
#include "support/scripted_device.h"

namespace tolvar {
namespace {

using sim::ScannerConfig;
using test::ScriptedDevice;
using test::Attached;
using test::AnswersAt;

// The Attached scanner sits behind this port; kPort + 1 has nothing behind it.
constexpr int kPort = 7;

// The application's answer to the probe, '?' -> '!'.
ScriptedDevice::Handler AnswerProbes() { return test::AnswerBytes({{'?', {'!'}}}, 0); }

// `reply` to the identification query.
ScriptedDevice::Handler AnswerQuery(const std::vector<uint8_t>& reply) {
  // The expected write is the whole IdentificationQuery array, sizeof giving its byte count.
  return test::AnswerWrite(std::vector<uint8_t>(IdentificationQuery, IdentificationQuery + sizeof IdentificationQuery),
                           reply);
}

// One FindBaudRate case: `found` is the expected result (0 when both of the first two rates
// answer, the rate when exactly one answers, -1 when none does), `probed` the rates the port is
// opened at, in order.
struct RateCase {
  const char* name;
  std::set<int> rates;
  bool usbComPort;
  int found;
  std::vector<int> probed;
};

// The rates of `all` are tried from the top, and the search stops after 57600 once either of the
// first two answers: {57600, 38400} yields 57600 after probing only 115200 and 57600, while a
// device heard only at 9600 makes every rate be tried.
TEST(FindBaudRate, RatesTheDeviceAnswersAt) {
  const std::vector<int> all = {115200, 57600, 38400, 19200, 14400, 9600};
  const RateCase cases[] = {
      {"115200 and 57600: a USB virtual COM port", {115200, 57600}, false, 0, {115200, 57600}},
      {"the scanner's USB COM port answers at every rate", {}, true, 0, {115200, 57600}},
      {"115200 only", {115200}, false, 115200, {115200, 57600}},
      {"57600 only, after the 115200 attempt", {57600}, false, 57600, {115200, 57600}},
      {"57600 and 38400: the first answer counts", {57600, 38400}, false, 57600, {115200, 57600}},
      {"9600, the lowest rate tried", {9600}, false, 9600, all},
      {"4800 is never tried", {4800, 256000}, false, -1, all},
      {"never", {}, false, -1, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::VirtualTime t;
    ScannerConfig config = AnswersAt(c.rates);
    config.usbComPort = c.usbComPort;
    Attached device(config);
    EXPECT_EQ(FindBaudRate(kPort), c.found);
    EXPECT_EQ(device.link.SerialOpenRates(), c.probed);
    // Each session writes nothing but the single probe byte '?'.
    for (const auto& s : device.link.Sessions()) EXPECT_EQ(s.written, std::vector<uint8_t>{'?'});
    EXPECT_FALSE(device.link.SerialOpen());
  }
}

TEST(FindBaudRate, PortsThatCannotBeUsed) {
  test::VirtualTime t;
  {
    Attached device(AnswersAt({115200}));
    EXPECT_EQ(FindBaudRate(kPort + 1), -1);  // nothing behind COM8
    EXPECT_EQ(ProbePort(kPort + 1, 115200), -1);
    EXPECT_TRUE(device.link.Sessions().empty());
  }
  {
    // A chattering scanner is opened once per call at 115200 and dropped before any probe is
    // written, so both calls return -1.
    ScannerConfig chatty = AnswersAt({115200});
    chatty.chatter = true;
    Attached device(chatty);
    EXPECT_EQ(FindBaudRate(kPort), -1);
    EXPECT_EQ(ProbePort(kPort, 115200), -1);
    EXPECT_EQ(device.link.SerialOpenRates(), (std::vector<int>{115200, 115200}));
    for (const auto& s : device.link.Sessions()) EXPECT_TRUE(s.written.empty());  // no probe sent
  }
}

// Bytes already waiting at the open: with 31 the probe still goes out and is answered (search 0,
// probe 1), while from 32 on the port counts as one that will not fall silent and both calls give
// -1.
TEST(FindBaudRate, ThirtyTwoQueuedBytesMeanThePortWillNotFallSilent) {
  test::VirtualTime t;
  const std::tuple<int, int, int> cases[] = {{0, 0, 1}, {31, 0, 1}, {32, -1, -1}, {500, -1, -1}};
  for (const auto& [queued, found, probed] : cases) {
    SCOPED_TRACE(queued);
    ScriptedDevice device;
    device.queuedAtOpen = queued;
    device.OnWrite(AnswerProbes());
    EXPECT_EQ(FindBaudRate(ScriptedDevice::kPort), found);
    EXPECT_EQ(ProbePort(ScriptedDevice::kPort, 115200), probed);
    EXPECT_FALSE(device.SerialOpen());
  }
}

// ProbePort answers 1 when the device replies at that rate and 0 when it stays silent.
TEST(ProbePort, OneRate) {
  test::VirtualTime t;
  Attached device(AnswersAt({57600}));
  EXPECT_EQ(ProbePort(kPort, 115200), 0);
  EXPECT_EQ(ProbePort(kPort, 57600), 1);
  EXPECT_EQ(device.link.SerialOpenRates(), (std::vector<int>{115200, 57600}));
  EXPECT_FALSE(device.link.SerialOpen());
}

// Port 0 stands for the USB data pipe: a pipe-mode scanner gives 0 from the search and 1 from the
// probe.
TEST(FindBaudRate, DataPipe) {
  test::VirtualTime t;
  {
    ScannerConfig pipe;
    pipe.usbMode = sim::kUsbPipe;
    Attached device(pipe);
    EXPECT_EQ(FindBaudRate(0), 0);
    EXPECT_EQ(ProbePort(0, 115200), 1);
  }
  {
    Attached device(ScannerConfig{});  // USB COM mode: the pipe never becomes ready
    int64_t start = NowMs();
    EXPECT_EQ(FindBaudRate(0), -1);
    // The failed search waits at least 200 ms and then three periods of 100 ms before giving up.
    EXPECT_GE(NowMs() - start, 200 + 100 + 100 + 100);
    EXPECT_EQ(ProbePort(0, 115200), -1);
  }
  // Both calls must leave the process-wide pipe open count and handle back at zero.
  EXPECT_EQ(usbPipeOpen.load(), 0);
  EXPECT_EQ(usbPipeHandle.load(), 0);
}

TEST(ReadIdentification, ReplyFrames) {
  test::VirtualTime t;
  const std::string text = sim::DefaultIdentification(sim::LoaderKind::Classic);
  Attached device(AnswersAt({115200}, text));
  char buffer[kReplyBufferSize];
  // Filling with 'z' shows that the call writes the text's terminator itself.
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(ReadIdentification(115200, kPort, buffer), static_cast<int>(text.size()));
  EXPECT_STREQ(buffer, text.c_str());
  // Exactly the seven query bytes are written, and nothing else.
  EXPECT_EQ(device.link.Written(), std::vector<uint8_t>(IdentificationQuery, IdentificationQuery + 7));
  EXPECT_FALSE(device.link.SerialOpen());

  EXPECT_EQ(ReadIdentification(57600, kPort, buffer), 0);  // not heard at that rate
  // A port with nothing behind it gives -1, unlike a silent rate, which gives 0.
  EXPECT_EQ(ReadIdentification(115200, kPort + 1, buffer), -1);
}

// The buffer followed by bytes that must stay untouched.
struct GuardedBuffer {
  char data[kReplyBufferSize];
  char guard[64];
  GuardedBuffer() {
    std::memset(data, 'z', sizeof data);
    std::memset(guard, 'G', sizeof guard);
  }
  bool GuardIntact() const {
    for (char c : guard) {
      if (c != 'G') return false;
    }
    return true;
  }
};

// At most kReplyBufferSize - 6 text bytes are kept: 1017 and 1018 fit whole, while 1019, 1100 and
// 5000 are cut to 1018.
TEST(ReadIdentification, LongRepliesStayInsideTheBuffer) {
  test::VirtualTime t;
  // Text lengths around the buffer's size: reply = text + 6 bytes.
  const std::pair<size_t, int> cases[] = {{1017, 1017}, {1018, 1018}, {1019, 1018}, {1100, 1018}, {5000, 1018}};
  for (const auto& [length, expected] : cases) {
    SCOPED_TRACE(length);
    std::string text;
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('A' + i % 26));
    Attached device(AnswersAt({115200}, text));
    GuardedBuffer b;
    EXPECT_EQ(ReadIdentification(115200, kPort, b.data), expected);
    EXPECT_EQ(std::string(b.data), text.substr(0, static_cast<size_t>(expected)));
    // The bytes after the kept text are zeroed up to six places, stopping at the buffer's end.
    for (int i = expected; i < expected + 6 && i < kReplyBufferSize; ++i) EXPECT_EQ(b.data[i], 0) << i;
    EXPECT_TRUE(b.GuardIntact());
  }
}

// Text begins at byte 5 and the last byte is dropped: 6 bytes give "", 7 give "T" and 8 give "Tx",
// so n = total - 6.
TEST(ReadIdentification, ShortFramesKeepNoText) {
  test::VirtualTime t;
  for (size_t total = 0; total <= 8; ++total) {
    SCOPED_TRACE(total);
    ScriptedDevice device;
    std::vector<uint8_t> reply(total, 'x');
    if (total > 5) reply[5] = 'T';
    device.OnWrite(AnswerQuery(reply));
    GuardedBuffer b;
    int n = ReadIdentification(115200, ScriptedDevice::kPort, b.data);
    if (total == 0) {
      EXPECT_EQ(n, 0);
    } else if (total < 6) {
      EXPECT_LE(n, 0);
      EXPECT_EQ(b.data[0], 0);
    } else {
      EXPECT_EQ(n, static_cast<int>(total) - 6);
      EXPECT_EQ(std::string(b.data), std::string(total == 6 ? "" : (total == 7 ? "T" : "Tx")));
    }
    EXPECT_TRUE(b.GuardIntact());
    EXPECT_FALSE(device.SerialOpen());
  }
}

TEST(ReadIdentification, PortsThatNeverRunDry) {
  test::VirtualTime t;
  {
    // Still sending a second after the open: no usable reply, and no query.
    ScriptedDevice device;
    // The device keeps sending for 3000 ms after the open; the read gives up within 5000 ms,
    // returns 0 and never writes the query.
    device.streamMs = 3000;
    GuardedBuffer b;
    int64_t start = NowMs();
    EXPECT_EQ(ReadIdentification(115200, ScriptedDevice::kPort, b.data), 0);
    EXPECT_LT(NowMs() - start, 5000);
    EXPECT_TRUE(device.Writes().empty());
  }
  {
    // Chatter that begins after the open fills the buffer and ends the read.
    ScannerConfig chatty = AnswersAt({115200});
    chatty.chatter = true;
    Attached device(chatty);
    GuardedBuffer b;
    // Chatter fills the buffer, so the result is the cap kReplyBufferSize - 6, with a terminator
    // at that index.
    EXPECT_EQ(ReadIdentification(115200, kPort, b.data), kReplyBufferSize - 6);
    EXPECT_EQ(b.data[kReplyBufferSize - 6], 0);
    EXPECT_TRUE(b.GuardIntact());
  }
}

}  // namespace
}  // namespace tolvar
