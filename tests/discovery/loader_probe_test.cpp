// Finding a scanner left in one of its loaders, against the virtual scanner
// on the virtual clock: each loader in the states an interrupted upgrade
// leaves it in, and what the probes leave behind.
#include "discovery/loader_probe.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "link/device_channel.h"
#include "platform/clock.h"
#include "protocols/command_packet.h"
#include "protocols/dictate_frame.h"
#include "protocols/usb_v1_upgrader.h"
#include "support/discovery_fixtures.h"

namespace tolvar {
namespace {

using sim::ScannerConfig;
using test::Attached;

constexpr int kPort = 7;
using Bytes = std::vector<uint8_t>;

// Writes `bytes` to the scanner at `rate` and returns what came back within
// `ms`.
Bytes Exchange(int rate, const Bytes& bytes, int ms = 300) {
  DeviceChannel channel;
  EXPECT_TRUE(channel.Open(kPort, rate));
  if (!bytes.empty()) channel.WriteBlock(bytes.data(), static_cast<int>(bytes.size()));
  Bytes got;
  for (int waited = 0; waited < ms; waited += 5) {
    SleepMs(5);
    uint8_t buffer[512];
    int n = channel.Read(buffer, sizeof buffer);
    if (n > 0) got.insert(got.end(), buffer, buffer + n);
  }
  channel.Close();
  return got;
}

Bytes Command(const std::string& text) { return CommandPacket(text); }

struct Case {
  const char* name;
  ScannerConfig config;
  std::function<void()> leave;  // takes the scanner where an interrupted upgrade left it
  LoaderKind kind;
  int rate;
  std::string after;  // how the scanner's state begins afterwards
};

ScannerConfig InLoader(sim::LoaderKind loader, bool usbCom = false) {
  ScannerConfig c;
  c.loader = loader;
  c.startInLoader = loader != sim::LoaderKind::UsbV1;
  c.usbComPort = usbCom;
  return c;
}

TEST(FindLoader, FindsEachLoaderAnInterruptedUpgradeLeavesAndReadiesItForTheNext) {
  const std::vector<Case> cases = {
      {"classic boot ROM waiting for the probe", InLoader(sim::LoaderKind::Classic), nullptr,
       LoaderKind::BootRom, 9600, "boot ROM: waiting for the probe"},
      {"text-command boot ROM waiting for the probe", InLoader(sim::LoaderKind::Command), nullptr,
       LoaderKind::TextCommand, 9600, "command loader: waiting for the probe"},
      {"text-command loader stopped in its data frames at the fast rate", InLoader(sim::LoaderKind::Command),
       [] {
         Exchange(9600, {'?'});
         Exchange(9600, Command("#COMM:115200,8,0,1"));
         for (const char* text : {"!DataLens:5000", "!Frames:5", "!FrameSize:1024", ">Start"}) {
           Exchange(115200, Command(text));
         }
         Exchange(115200, Bytes(300, 0x02));  // part of a frame, then STOP
         SleepMs(3000);
       },
       LoaderKind::TextCommand, 115200, "command loader: waiting for the probe"},
      {"classic proxy loader running, stopped before its data", InLoader(sim::LoaderKind::Classic),
       [] {
         Exchange(9600, {'?'}, 100);
         Bytes proxy(2048, 0);
         proxy[4] = 0x00, proxy[5] = 0xC2, proxy[6] = 0x01;  // 115200
         Exchange(9600, proxy, 2500);
       },
       LoaderKind::ProxyLoader, 115200, "proxy loader"},
      {"USB V1 loader stopped in its data packets", InLoader(sim::LoaderKind::UsbV1, true),
       [] {
         Exchange(115200, DictateFrame("~UpgradeV1.0~"));
         Exchange(115200, ParameterPacket(8000, 4000));
         const Bytes data(4000, 0x5A);
         Exchange(115200, DataPacket(data.data(), 4000));
       },
       LoaderKind::UsbV1, 115200, "USB V1: data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::VirtualTime t;
    Attached device(c.config, kPort);
    if (c.leave) c.leave();
    const LoaderFound found = FindLoader(kPort);
    EXPECT_EQ(found.kind, c.kind);
    EXPECT_EQ(found.rate, c.rate);
    if (c.kind == LoaderKind::TextCommand) {
      EXPECT_EQ(found.os, "NO OS");
      EXPECT_EQ(found.boot, "KD7304 BOOT v3.0");
      EXPECT_EQ(found.hard, "KD7304 v1.0");
    }
    SleepMs(1000);  // a boot ROM drops what followed its '<'
    device.scanner.Advance(NowMs());
    EXPECT_EQ(device.scanner.State().rfind(c.after, 0), 0u) << device.scanner.State();
    EXPECT_TRUE(device.scanner.Blocks().empty());
    if (c.kind == LoaderKind::BootRom || c.kind == LoaderKind::TextCommand) {
      // Ready for the upgrade's own probe.
      const Bytes answer = Exchange(9600, {'?'});
      ASSERT_FALSE(answer.empty());
      EXPECT_TRUE(answer[0] == '!' || answer[0] == '<') << int(answer[0]);
    }
  }
}

// Nothing here for a scanner in its application: it never leaves it, and a
// port with nothing behind it is no loader either.
TEST(FindLoader, AnApplicationOrNothingIsNoLoader) {
  {
    test::VirtualTime t;
    ScannerConfig app;
    app.loader = sim::LoaderKind::Command;
    app.appRates = {9600, 115200};  // it even answers the boot ROM's rate
    Attached device(app, kPort);
    EXPECT_EQ(FindLoader(kPort).kind, LoaderKind::None);
    EXPECT_EQ(device.scanner.Restarts(), 0);
    EXPECT_EQ(device.scanner.State().rfind("application", 0), 0u) << device.scanner.State();
    EXPECT_TRUE(device.scanner.Commands().empty());
  }
  {
    test::VirtualTime t;
    const int64_t start = NowMs();
    EXPECT_EQ(FindLoader(kPort).kind, LoaderKind::None);  // no device behind COM7
    EXPECT_LT(NowMs() - start, 5000);
  }
}

}  // namespace
}  // namespace tolvar
