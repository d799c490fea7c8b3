// The pseudo-terminal adapter in real time, reached through the program's own
// serial layer and the TOLVAR_SERIALCOMM file it writes.
#include "sim/adapters/pty_adapter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "link/device_channel.h"
#include "real_time_reads.h"
#include "support/pty.h"
#include "support/temp_files.h"

namespace tolvar::sim {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(PtyAdapter, AnswersOnlyAtTheRateTheProgramSetAndFollowsRestarts) {
  char dir[] = "/tmp/sim-pty-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so dir holds the created folder's name afterwards.
  ASSERT_NE(mkdtemp(dir), nullptr);
  PtyOptions options;
  options.comPort = 12;
  options.serialCommFile = std::string(dir) + "/serialcomm";
  options.usbDevicesFile = std::string(dir) + "/usb";
  ScannerConfig config;
  config.restartAbsentMs = 300;
  VirtualScanner scanner(config);
  PtyAdapter device(scanner, options);
  std::string error;
  ASSERT_TRUE(device.Start(&error)) << error;
  // One tab-separated line describes port 12 and ends with the pty's slave path.
  EXPECT_EQ(test::LoadFileText(options.serialCommFile), "\\Device\\com0com12\tCOM12\t" + device.SlavePath() + "\n");
  EXPECT_EQ(test::LoadFileText(options.usbDevicesFile), "usb#vid_5a7e&pid_4d12#sim0\n");
  // Set after Start, so the serial layer finds port 12 through a file that already exists.
  test::ScopedEnvVar env("TOLVAR_SERIALCOMM", options.serialCommFile);

  const uint8_t probe = '?';
  DeviceChannel ch;
  ASSERT_EQ(ch.Open(12, 57600), 1);
  EXPECT_EQ(ch.WriteBlock(&probe, 1), 1);
  EXPECT_EQ(ReadFor(ch, 300), Bytes{});
  // HostRate reports the rate the program set on the line, which shows the device saw the change.
  EXPECT_EQ(device.HostRate(), 57600);
  ch.Close();

  ASSERT_EQ(ch.Open(12, 115200), 1);
  EXPECT_EQ(ch.WriteBlock(&probe, 1), 1);
  // Waits up to a real second but stops at the first byte.
  EXPECT_EQ(ReadFor(ch, 1000, 1), Bytes{'!'});
  EXPECT_EQ(device.HostRate(), 115200);

  const uint8_t update[] = {0x7E, 0x00, 0x00, 0x08, 0x7E, 0x75, 0x70, 0x44, 0x61, 0x74, 0x65, 0x7E, 0xC6};
  EXPECT_EQ(ch.WriteBlock(update, sizeof update), 13);
  EXPECT_EQ(ReadFor(ch, 1000, 1), Bytes{0x06});
  ch.Close();
  // The USB device list empties while the device restarts for its 300 ms and then fills again;
  // each wait allows 2 s.
  EXPECT_TRUE(WaitFor([&] { return test::LoadFileText(options.usbDevicesFile).empty(); }, 2000));
  EXPECT_TRUE(WaitFor([&] { return !test::LoadFileText(options.usbDevicesFile).empty(); }, 2000));
  // Now the boot ROM, at 9600 only.
  ASSERT_EQ(ch.Open(12, 9600), 1);
  EXPECT_EQ(ch.WriteBlock(&probe, 1), 1);
  // At 9600 the boot ROM sends '!' and then '<'.
  EXPECT_EQ(ReadFor(ch, 1000, 2), (Bytes{'!', '<'}));
  ch.Close();
  device.Stop();
  // Everything the program wrote: the three probes and the update frame.
  EXPECT_EQ(device.Written().size(), 1 + 1 + sizeof update + 1);
  unlink(options.serialCommFile.c_str());
  unlink(options.usbDevicesFile.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace tolvar::sim
