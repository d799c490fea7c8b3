// The wait between polls for an answer: on the real clock it ends as soon as
// input arrives (serial port and data pipe); on a virtual clock it is a plain
// sleep of the whole time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "link/device_channel.h"
#include "platform/clock.h"
#include "sim/adapters/socket_adapter.h"
#include "sim/virtual_scanner.h"
#include "support/pty.h"

namespace tolvar {
namespace {

using test::PtyPair;
using test::ScopedEnvVar;
using test::SerialCommMapFile;

constexpr int kPort = 7;

int64_t RealMs() { return RealClock().NowMs(); }

// Milliseconds of real time that `fn` took.
template <typename Fn>
int64_t Took(Fn fn) {
  int64_t t0 = RealMs();
  fn();
  return RealMs() - t0;
}

class WaitForInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.Ok());
    map = std::make_unique<SerialCommMapFile>(SerialCommMapFile::Line("com0com10", kPort, pty.SlavePath()));
  }
  PtyPair pty;
  std::unique_ptr<SerialCommMapFile> map;
};

TEST_F(WaitForInput, SerialWaitEndsWhenInputArrives) {
  DeviceChannel ch;
  ASSERT_EQ(ch.Open(kPort, 115200), 1);
  // Nothing comes: the whole time.
  EXPECT_GE(Took([&] { ch.SleepUntilInput(100); }), 99);
  // A byte 50 ms into a 2 s wait ends it.
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty.WriteMaster({0x2A});
  });
  int64_t took = Took([&] { ch.SleepUntilInput(2000); });
  device.join();
  EXPECT_GE(took, 40);
  EXPECT_LT(took, 1000);
  // Input already waiting: no wait at all, and the byte is still there.
  EXPECT_LT(Took([&] { ch.SleepUntilInput(2000); }), 100);
  uint8_t b = 0;
  EXPECT_EQ(ch.Read(&b, 1), 1);
  EXPECT_EQ(b, 0x2A);
}

TEST_F(WaitForInput, HungUpPortSleepsInsteadOfSpinning) {
  DeviceChannel ch;
  ASSERT_EQ(ch.Open(kPort, 115200), 1);
  pty.CloseMaster();
  EXPECT_GE(Took([&] { ch.SleepUntilInput(60); }), 59);
  EXPECT_GE(Took([&] {
              uint8_t b;
              for (int i = 0; i < 20; ++i) ch.Read(&b, 1);
            }),
            19);
}

TEST_F(WaitForInput, VirtualClockAlwaysAdvancesByTheWholeTime) {
  DeviceChannel ch;
  ASSERT_EQ(ch.Open(kPort, 115200), 1);
  ASSERT_TRUE(pty.WriteMaster({1, 2, 3}));
  ASSERT_TRUE(pty.WaitSlaveQueued(3, 2000));
  VirtualClock clock;
  ScopedProcessClock scoped(clock);
  int64_t t0 = clock.NowMs();
  ch.SleepUntilInput(3);
  EXPECT_EQ(clock.NowMs() - t0, 3);
}

TEST(WaitForInputOnThePipe, EndsWhenTheAnswerArrives) {
  char dir[] = "/tmp/wait-pipe-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/pipe";
  ScopedEnvVar env("TOLVAR_USB_PIPE", path);
  sim::ScannerConfig config;
  config.usbMode = sim::kUsbPipe;
  config.replyDelayMs = 150;  // the application answers '?' with '!' this late
  sim::VirtualScanner scanner(config);
  sim::SocketAdapter socket(scanner, path);
  ASSERT_TRUE(socket.Start());
  {
    DeviceChannel ch;
    ASSERT_EQ(ch.Open(0, 0), 1);
    auto deadline = RealMs() + 2000;
    while (!ch.IsPipeReady() && RealMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(ch.IsPipeReady());
    EXPECT_GE(Took([&] { ch.SleepUntilInput(50); }), 49);
    const uint8_t probe = '?';
    ASSERT_EQ(ch.WriteBlock(&probe, 1), 1);
    int64_t took = Took([&] { ch.SleepUntilInput(3000); });
    EXPECT_GE(took, 100);
    EXPECT_LT(took, 2000);
    uint8_t b = 0;
    EXPECT_EQ(ch.Read(&b, 1), 1);
    EXPECT_EQ(b, '!');
    ch.Close();
  }
  socket.Stop();
  rmdir(dir);
}

}  // namespace
}  // namespace tolvar
