// The data-pipe socket adapter behind the program's own pipe library
// (TOLVAR_USB_PIPE), in real time.
#include "sim/adapters/socket_adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "link/device_channel.h"
#include "real_time_reads.h"
#include "support/pty.h"

namespace tolvar::sim {
namespace {

using Bytes = std::vector<uint8_t>;

bool PipeReadyWithin(DeviceChannel& ch, bool want, int ms) {
  // Polls every 5 ms until IsPipeReady equals want, and gives up after ms.
  return WaitFor([&] { return ch.IsPipeReady() == want; }, ms);
}

TEST(SocketAdapter, CarriesTheExchangeAndVanishesWhileRestarting) {
  // The process id keeps concurrent test runs from sharing one socket path.
  std::string path = "/tmp/sim-pipe-" + std::to_string(getpid()) + ".sock";
  ScannerConfig config;
  config.loader = LoaderKind::UsbV1;
  config.usbMode = kUsbPipe;
  config.restartAbsentMs = 300;
  VirtualScanner scanner(config);
  SocketAdapter socket(scanner, path);
  ASSERT_TRUE(socket.Start());
  // Set after Start, so the pipe library reaches a socket that already listens.
  test::ScopedEnvVar env("TOLVAR_USB_PIPE", path);

  DeviceChannel ch;
  ASSERT_EQ(ch.Open(0, 115200), 1);
  ASSERT_TRUE(PipeReadyWithin(ch, true, 2000));
  const uint8_t v1[] = {0x7E, 0x00, 0x00, 0x0D, '~', 'U', 'p', 'g', 'r', 'a', 'd', 'e', 'V', '1', '.', '0', '~', 0xDB};
  EXPECT_EQ(ch.WriteBlock(v1, sizeof v1), static_cast<int>(sizeof v1));
  // The USB V1 loader acknowledges and then sends '<'; the read stops once both bytes are in.
  EXPECT_EQ(ReadFor(ch, 1000, 2), (Bytes{0x06, '<'}));
  EXPECT_EQ(socket.Written(), Bytes(v1, v1 + sizeof v1));
  // The scanner records the dictate's payload as its one command.
  EXPECT_EQ(scanner.Commands(), std::vector<std::string>{"~UpgradeV1.0~"});
  ch.Close();

  // The application again, asked to restart: the pipe goes and comes back.
  VirtualScanner app([] {
    // The application model this time, with the same pipe mode and restart gap.
    ScannerConfig c;
    c.usbMode = kUsbPipe;
    c.restartAbsentMs = 300;
    return c;
  }());
  // The first adapter is stopped before the second starts, because both use the same socket path.
  socket.Stop();
  SocketAdapter second(app, path);
  ASSERT_TRUE(second.Start());
  ASSERT_EQ(ch.Open(0, 115200), 1);
  ASSERT_TRUE(PipeReadyWithin(ch, true, 2000));
  const uint8_t update[] = {0x7E, 0x00, 0x00, 0x08, 0x7E, 0x75, 0x70, 0x44, 0x61, 0x74, 0x65, 0x7E, 0xC6};
  EXPECT_EQ(ch.WriteBlock(update, sizeof update), 13);
  EXPECT_EQ(ReadFor(ch, 1000, 1), Bytes{0x06});
  // The update restarts the device: the pipe disappears and then comes back.
  EXPECT_TRUE(PipeReadyWithin(ch, false, 2000));
  EXPECT_TRUE(PipeReadyWithin(ch, true, 2000));
  ch.Close();
  second.Stop();
  // Stop removes the socket file.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tolvar::sim
