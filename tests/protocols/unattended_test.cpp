// Waits that only the operator's STOP could end: in a window they still wait
// (a device that answers after 100 s is heard), in a silent run they end as
// Timeout after kSilentRunWaitMs. And a device that vanishes mid-block, on a
// real pseudo-terminal and on the pipe socket, ends the block at once.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "package/crc32.h"
#include "protocol_fixture.h"
#include "protocols/command_packet.h"
#include "protocols/command_upgrader.h"
#include "protocols/usb_v1_upgrader.h"
#include "sim/adapters/pty_adapter.h"
#include "sim/adapters/socket_adapter.h"
#include "support/pty.h"

namespace tolvar::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr int kLateMs = 100000;  // the device moves on this late, if at all

class Unattended : public ProtocolTest {};

struct OpenEndedWait {
  const char* wait;
  // Sets the device up; `t0` is when the step starts.
  std::function<void(ScriptedDevice&, int64_t t0)> device;
  // Runs the step on a fresh upgrader with `silentRun` and passes its result
  // through `finish`; 0 when it succeeded.
  std::function<int(int silentRun, const std::string& block)> step;
};

// Sends `byte` every `periodMs` from `t0` until `untilMs` after it.
void Repeat(ScriptedDevice& d, int64_t t0, uint8_t byte, int periodMs, int untilMs) {
  for (int at = periodMs; at < untilMs; at += periodMs) d.SendAt(t0 + at, {byte});
}

TEST_F(Unattended, OpenEndedWaitsEndOnlyInSilentRuns) {
  // When the step returned (closing the port afterwards drains it too).
  int64_t ended = 0;
  auto finish = [&ended](int result) {
    ended = NowMs();
    return result;
  };
  const std::vector<OpenEndedWait> rows = {
      {"data pipe that becomes ready late",
       [](ScriptedDevice& d, int64_t t0) {
         d.pipeReady = false;
         d.onPipePoll = [&d, t0] {
           if (NowMs() - t0 >= kLateMs) d.pipeReady = true;
         };
       },
       [&finish](int silentRun, const std::string&) -> int {
         CkVEXZRUgdUSBV1 up;
         up.silentRun = silentRun;
         up.port = 0;
         return finish(up.OpenAndWait());
       }},
      {"USB V1 parameter answers",
       [](ScriptedDevice& d, int64_t t0) { d.SendAt(t0 + kLateMs, {0x06, 0x06, 0x06}); },
       [&finish](int silentRun, const std::string& block) -> int {
         CkVEXZRUgdUSBV1 up;
         up.silentRun = silentRun;
         up.frameSize = 4000;
         up.firmwarePath = block;
         if (!up.channel.Open(0, 115200)) return OpenPortFailed;
         return finish(up.SendParameters());
       }},
      {"USB V1 data packet answer",
       [](ScriptedDevice& d, int64_t t0) { d.SendAt(t0 + kLateMs, {0x06}); },
       [&finish](int silentRun, const std::string& block) -> int {
         CkVEXZRUgdUSBV1 up;
         up.silentRun = silentRun;
         up.frameSize = 4000;
         up.firmwarePath = block;
         up.totalBytes = 300;
         if (!up.channel.Open(0, 115200)) return OpenPortFailed;
         return finish(up.SendData());
       }},
      {"stray bytes before a command reply",
       [](ScriptedDevice& d, int64_t t0) {
         Repeat(d, t0, 0x55, 1000, kLateMs);
         d.SendAt(t0 + kLateMs, CommandPacket("0"));
       },
       [&finish](int silentRun, const std::string&) -> int {
         CkVEXZR3Ugd up;
         up.silentRun = silentRun;
         if (!up.channel.Open(0, 115200)) return OpenPortFailed;
         uint8_t reply[kCommandBufferSize] = {};
         int r = finish(ReceiveReplyPacket(up, reply));
         return r > 0 ? 0 : r;
       }},
      {"text-command final wait kept alive by '*'",
       [](ScriptedDevice& d, int64_t t0) {
         Repeat(d, t0, '*', 20000, kLateMs);
         d.SendAt(t0 + kLateMs, {'^'});
       },
       [&finish](int silentRun, const std::string&) -> int {
         CkVEXZR3Ugd up;
         up.silentRun = silentRun;
         if (!up.channel.Open(0, 115200)) return OpenPortFailed;
         return finish(up.AwaitSystemConfig());
       }},
      {"classic erase kept alive by '$'",
       [](ScriptedDevice& d, int64_t t0) {
         Repeat(d, t0, '$', 1900, kLateMs);
         d.SendAt(t0 + kLateMs, {'%'});
         d.SendAt(t0 + kLateMs + 1000, {0x40});
       },
       [&finish](int silentRun, const std::string&) -> int {
         CkVEXUgd up;
         up.silentRun = silentRun;
         if (!up.channel.Open(kCom, 115200)) return OpenPortFailed;
         return finish(up.AwaitFlashing());
       }},
      {"boot ROM that answers '!' but never '<'",
       [](ScriptedDevice& d, int64_t t0) {
         // One '!' now and then: no reboot, a new probe cycle every time.
         d.OnWrite([t0, last = int64_t{-10000}](ScriptedDevice& dev, const ScriptedDevice::Write& w) mutable {
           if (w.bytes != Bytes{'?'}) return;
           if (NowMs() - t0 >= kLateMs) {
             dev.Send({'<'}, 1);
           } else if (NowMs() - last >= 2500) {
             last = NowMs();
             dev.Send({'!'}, 1);
           }
         });
       },
       [&finish](int silentRun, const std::string&) -> int {
         CkVEXUgd up;
         up.silentRun = silentRun;
         up.port = kCom;
         if (!up.channel.Open(kCom, 9600)) return OpenPortFailed;
         return finish(up.ProbeBootRom());
       }},
      {"input that never stops before a classic frame",
       [](ScriptedDevice& d, int64_t) {
         d.streamMs = kLateMs;
         d.OnWrite([](ScriptedDevice& dev, const ScriptedDevice::Write& w) {
           if (w.bytes.size() == 16) dev.Send({'*'}, 1);
         });
       },
       [&finish](int silentRun, const std::string&) -> int {
         CkVEXUgd up;
         up.silentRun = silentRun;
         up.frameSize = 14;
         if (!up.channel.Open(kCom, 115200)) return OpenPortFailed;
         uint8_t data[14] = {};
         return finish(up.SendFrame(data));
       }},
      {"input that never stops before a text-command frame",
       [](ScriptedDevice& d, int64_t) {
         d.streamMs = kLateMs;
         d.OnWrite([](ScriptedDevice& dev, const ScriptedDevice::Write& w) {
           if (w.bytes.size() == 1029) dev.Send({'*'}, 1);
         });
       },
       [&finish](int silentRun, const std::string&) -> int {
         CkVEXZR3Ugd up;
         up.silentRun = silentRun;
         up.frameSize = 1024;
         if (!up.channel.Open(kCom, 115200)) return OpenPortFailed;
         std::vector<uint8_t> frame(1029, 0x11);
         return finish(up.SendFirmwareFrame(frame.data()));
       }},
  };
  BuildCrc32Table();
  const std::string block = BlockFile("block.bin", PatternBytes(300, 1));
  for (const OpenEndedWait& row : rows) {
    for (int silentRun : {0, 1}) {
      SCOPED_TRACE(std::string(row.wait) + (silentRun ? ", silent run" : ", window"));
      ScriptedDevice device;
      const int64_t t0 = NowMs();
      row.device(device, t0);
      int result = row.step(silentRun, block);
      device.onPipePoll = nullptr;
      const int64_t took = ended - t0;
      if (silentRun) {
        EXPECT_EQ(result, Timeout);
        EXPECT_GT(took, kSilentRunWaitMs);
        EXPECT_LE(took, kSilentRunWaitMs + 100);
      } else {
        EXPECT_EQ(result, 0);
        EXPECT_GE(took, kLateMs);
      }
    }
  }
}

// The scanner's USB connection drops in the middle of the data: a hung-up
// tty (the virtual COM port) or a closed pipe socket. On the real clock and
// in a window, where the answer wait has no limit, the block still ends at
// once as Timeout, and the port or pipe is let go.
TEST_F(Unattended, VanishedDeviceEndsTheBlockAtOnceOnRealLinks) {
  SetProcessClock(nullptr);  // the adapters run in real time
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe socket" : "pseudo-terminal");
    sim::ScannerConfig config;
    config.loader = sim::LoaderKind::UsbV1;
    config.usbMode = pipe ? sim::kUsbPipe : sim::kUsbCom;
    config.usbComPort = !pipe;
    config.goneAt = "v1data:2";
    sim::VirtualScanner scanner(config);
    sim::PtyAdapter pty(scanner, {});
    sim::SocketAdapter socket(scanner, folder.File("pipe"));
    std::unique_ptr<ScopedEnvVar> pipeEnv;
    std::unique_ptr<SerialCommMapFile> map;
    if (pipe) {
      pipeEnv = std::make_unique<ScopedEnvVar>("TOLVAR_USB_PIPE", folder.File("pipe"));
      ASSERT_TRUE(socket.Start());
    } else {
      ASSERT_TRUE(pty.Start());
      map = std::make_unique<SerialCommMapFile>(pty.SerialCommLine() + "\n");
    }
    CkVEXZRUgdUSBV1 up;
    up.port = pipe ? 0 : 10;
    up.bulkToSerial = pipe ? 0 : 1;
    up.frameSize = 4000;
    up.firmwarePath = BlockFile("block.bin", PatternBytes(20000, 2));
    // STOP, should the wait go on regardless (it has no limit in a window).
    std::atomic<bool> done{false};
    std::thread stop([&] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      up.userBreak = 1;
    });
    int result = up.RunUsbV1Upgrade();
    done = true;
    stop.join();
    EXPECT_EQ(result, Timeout);
    ASSERT_TRUE(scanner.Gone());
    EXPECT_EQ(up.sentBytes, 8000);
    EXPECT_EQ(usbPipeOpen.load(), 0);
    EXPECT_THAT(Texts(), HasSubstr("\rSend:  40%"));
    EXPECT_THAT(Texts(), EndsWith("seconds!\r\nOver time!\r\n" + kBreak));
  }
}

}  // namespace
}  // namespace tolvar::test
