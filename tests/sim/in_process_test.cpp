// The in-process adapter behind the program's own DeviceChannel, on the
// virtual clock.
#include "sim/adapters/in_process.h"

#include <gtest/gtest.h>

#include <vector>

#include "link/device_channel.h"
#include "platform/clock.h"

namespace tolvar::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads for `ms` of virtual time, 1 ms apart.
Bytes ReadFor(DeviceChannel& ch, int ms) {
  Bytes got;
  // Each pass takes up to 256 bytes, and the bytes are appended in the order they arrived.
  for (int i = 0; i < ms; ++i) {
    uint8_t buf[256];
    int n = ch.Read(buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    SleepMs(1);
  }
  return got;
}

TEST(InProcessAdapter, SerialPortAnswersOnlyAtTheDeviceRate) {
  VirtualClock clock;
  ScopedProcessClock scoped(clock);
  VirtualScanner scanner(ScannerConfig{});
  InProcessAdapter link(scanner, 5);

  DeviceChannel ch;
  // The adapter serves port 5 only, so opening port 6 fails.
  EXPECT_EQ(ch.Open(6, 115200), 0);
  ASSERT_EQ(ch.Open(5, 57600), 1);
  DeviceChannel other;
  // The second channel is refused while ch holds port 5.
  EXPECT_EQ(other.Open(5, 115200), 0);  // opened exclusively
  const uint8_t probe = '?';
  EXPECT_EQ(ch.WriteBlock(&probe, 1), 1);
  // At 57600 the probe gets no answer in 300 ms.
  EXPECT_EQ(ReadFor(ch, 300), Bytes{});
  ch.Close();
  ASSERT_EQ(ch.Open(5, 115200), 1);
  int64_t sent = NowMs();
  EXPECT_EQ(ch.WriteBytes(&probe, 1), 1);
  EXPECT_EQ(ReadFor(ch, 10), Bytes{'!'});
  // The reply arrives within 20 ms of virtual time after the write.
  EXPECT_LT(NowMs() - sent, 20);
  ch.Close();

  // One session for each Open that succeeded, in order, each with its rate and the bytes written
  // to it; port 6 and the refused second channel add none.
  auto sessions = link.Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].baud, 57600);
  EXPECT_EQ(sessions[1].baud, 115200);
  EXPECT_EQ(sessions[1].written, Bytes{'?'});
  // Closing the channel also closes the adapter's serial side.
  EXPECT_FALSE(link.SerialOpen());
}

TEST(InProcessAdapter, DataPipeIsReadyOnlyWhileTheDeviceShowsThePipeMode) {
  VirtualClock clock;
  ScopedProcessClock scoped(clock);
  ScannerConfig config;
  config.usbMode = kUsbPipe;
  VirtualScanner scanner(config);
  InProcessAdapter link(scanner, 5);

  DeviceChannel ch;
  ASSERT_EQ(ch.Open(0, 9600), 1);
  ASSERT_TRUE(ch.IsPipeReady());
  const uint8_t query[] = {0x7E, 0x00, 0x00, 0x02, 0x33, 0x47, 0x89};
  EXPECT_EQ(ch.WriteBlock(query, sizeof query), 7);
  Bytes reply = ReadFor(ch, 50);
  // The identification reply is its text plus 6 framing bytes.
  EXPECT_EQ(reply.size(), scanner.IdentificationText().size() + 6);

  const uint8_t update[] = {0x7E, 0x00, 0x00, 0x08, 0x7E, 0x75, 0x70, 0x44, 0x61, 0x74, 0x65, 0x7E, 0xC6};
  EXPECT_EQ(ch.WriteBlock(update, sizeof update), 13);
  // The update is acknowledged with 0x06. 100 ms later the pipe is gone while the device restarts,
  // and 600 ms after that it is back.
  EXPECT_EQ(ReadFor(ch, 50), Bytes{0x06});
  SleepMs(100);
  EXPECT_FALSE(ch.IsPipeReady());
  SleepMs(600);
  EXPECT_TRUE(ch.IsPipeReady());
  ch.Close();
  // Written keeps both frames in full: 7 + 13 bytes.
  EXPECT_EQ(link.Written().size(), sizeof query + sizeof update);
}

TEST(InProcessAdapter, GoneDeviceFailsThePort) {
  VirtualClock clock;
  ScopedProcessClock scoped(clock);
  ScannerConfig config;
  // The device goes away once the probe arrives: reads then return 0, and the port cannot be
  // opened again.
  config.goneAt = "probe";
  VirtualScanner scanner(config);
  InProcessAdapter link(scanner, 3);
  DeviceChannel ch;
  ASSERT_EQ(ch.Open(3, 115200), 1);
  const uint8_t probe = '?';
  ch.WriteBlock(&probe, 1);
  SleepMs(5);
  uint8_t b;
  EXPECT_EQ(ch.Read(&b, 1), 0);
  ch.Close();
  EXPECT_EQ(ch.Open(3, 115200), 0);
}

}  // namespace
}  // namespace tolvar::sim
