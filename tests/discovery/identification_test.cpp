#include "discovery/identification.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "discovery_fixtures.h"
#include "link/device_channel.h"
#include "scripted_port.h"
#include "sim/adapters/in_process.h"
#include "sim/virtual_scanner.h"

namespace tolvar {
namespace {

using sim::ScannerConfig;
using test::JobOnWindow;
using test::ScriptedDevice;
using test::ScriptedPorts;
using test::UsbDevicesFile;

constexpr int kPort = 7;
const std::string kSearching = "\r\n\r\nSearching for device.....";
const std::string kCannotOpen = "Can not open the com port.\r\n";

// A virtual scanner on COM7, shown on USB in its configured mode.
struct Attached {
  explicit Attached(const ScannerConfig& config)
      : scanner(config), link(scanner, kPort), usb({sim::UsbDevicePath(config.usbMode)}) {}
  sim::VirtualScanner scanner;
  sim::InProcessAdapter link;
  UsbDevicesFile usb;
};

ScannerConfig AnswersAt(std::set<int> rates, std::string text = {}) {
  ScannerConfig c;
  c.appRates = std::move(rates);
  c.identText = std::move(text);
  return c;
}

struct RateCase {
  const char* name;
  std::set<int> rates;
  bool usbComPort;
  int found;
  std::vector<int> probed;
};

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
    JobOnWindow t;
    ScannerConfig config = AnswersAt(c.rates);
    config.usbComPort = c.usbComPort;
    Attached device(config);
    EXPECT_EQ(FindBaudRate(kPort), c.found);
    EXPECT_EQ(device.link.SerialOpenRates(), c.probed);
    for (const auto& s : device.link.Sessions()) EXPECT_EQ(s.written, std::vector<uint8_t>{'?'});
    EXPECT_FALSE(device.link.SerialOpen());
  }
}

TEST(FindBaudRate, PortsThatCannotBeUsed) {
  JobOnWindow t;
  {
    Attached device(AnswersAt({115200}));
    EXPECT_EQ(FindBaudRate(kPort + 1), -1);  // nothing behind COM8
    EXPECT_EQ(ProbePort(kPort + 1, 115200), -1);
    EXPECT_TRUE(device.link.Sessions().empty());
  }
  {
    ScannerConfig chatty = AnswersAt({115200});
    chatty.chatter = true;
    Attached device(chatty);
    EXPECT_EQ(FindBaudRate(kPort), -1);
    EXPECT_EQ(ProbePort(kPort, 115200), -1);
    EXPECT_EQ(device.link.SerialOpenRates(), (std::vector<int>{115200, 115200}));
    for (const auto& s : device.link.Sessions()) EXPECT_TRUE(s.written.empty());  // no probe sent
  }
}

TEST(FindBaudRate, ThirtyTwoQueuedBytesMeanThePortWillNotFallSilent) {
  JobOnWindow t;
  const std::tuple<int, int, int> cases[] = {{0, 0, 1}, {31, 0, 1}, {32, -1, -1}, {500, -1, -1}};
  for (const auto& [queued, found, probed] : cases) {
    SCOPED_TRACE(queued);
    ScriptedDevice device;
    device.preload = queued;
    ScriptedPorts ports(device);
    EXPECT_EQ(FindBaudRate(kPort), found);
    EXPECT_EQ(ProbePort(kPort, 115200), probed);
    EXPECT_EQ(device.openNow, 0);
  }
}

TEST(ProbePort, OneRate) {
  JobOnWindow t;
  Attached device(AnswersAt({57600}));
  EXPECT_EQ(ProbePort(kPort, 115200), 0);
  EXPECT_EQ(ProbePort(kPort, 57600), 1);
  EXPECT_EQ(device.link.SerialOpenRates(), (std::vector<int>{115200, 57600}));
  EXPECT_FALSE(device.link.SerialOpen());
}

TEST(FindBaudRate, DataPipe) {
  JobOnWindow t;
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
    EXPECT_GE(NowMs() - start, 200 + 100 + 100 + 100);
    EXPECT_EQ(ProbePort(0, 115200), -1);
  }
  EXPECT_EQ(usbPipeOpen.load(), 0);
  EXPECT_EQ(usbPipeHandle.load(), 0);
}

TEST(ReadIdentification, ReplyFrames) {
  JobOnWindow t;
  const std::string text = sim::DefaultIdentification(sim::LoaderKind::Classic);
  Attached device(AnswersAt({115200}, text));
  char buffer[kReplyBufferSize];
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(ReadIdentification(115200, kPort, buffer), static_cast<int>(text.size()));
  EXPECT_STREQ(buffer, text.c_str());
  EXPECT_EQ(device.link.Written(), std::vector<uint8_t>(IdentificationQuery, IdentificationQuery + 7));
  EXPECT_FALSE(device.link.SerialOpen());

  EXPECT_EQ(ReadIdentification(57600, kPort, buffer), 0);  // not heard at that rate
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

TEST(ReadIdentification, LongRepliesStayInsideTheBuffer) {
  JobOnWindow t;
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
    for (int i = expected; i < expected + 6 && i < kReplyBufferSize; ++i) EXPECT_EQ(b.data[i], 0) << i;
    EXPECT_TRUE(b.GuardIntact());
  }
}

TEST(ReadIdentification, ShortFramesKeepNoText) {
  JobOnWindow t;
  for (size_t total = 0; total <= 8; ++total) {
    SCOPED_TRACE(total);
    ScriptedDevice device;
    device.reply.assign(total, 'x');
    if (total > 5) device.reply[5] = 'T';
    ScriptedPorts ports(device);
    GuardedBuffer b;
    int n = ReadIdentification(115200, kPort, b.data);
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
    EXPECT_EQ(device.openNow, 0);
  }
}

TEST(ReadIdentification, PortsThatNeverRunDry) {
  JobOnWindow t;
  {
    // Still sending a second after the open: no usable reply, and no query.
    ScriptedDevice device;
    device.streamMs = 3000;
    ScriptedPorts ports(device);
    GuardedBuffer b;
    int64_t start = NowMs();
    EXPECT_EQ(ReadIdentification(115200, kPort, b.data), 0);
    EXPECT_LT(NowMs() - start, 5000);
    EXPECT_TRUE(device.written.empty());
  }
  {
    // Chatter that begins after the open fills the buffer and ends the read.
    ScannerConfig chatty = AnswersAt({115200});
    chatty.chatter = true;
    Attached device(chatty);
    GuardedBuffer b;
    EXPECT_EQ(ReadIdentification(115200, kPort, b.data), kReplyBufferSize - 6);
    EXPECT_EQ(b.data[kReplyBufferSize - 6], 0);
    EXPECT_TRUE(b.GuardIntact());
  }
}

// --- IdentifyDevice

TEST(IdentifyDevice, FullReply) {
  JobOnWindow t;
  const std::string text = sim::DefaultIdentification(sim::LoaderKind::Classic);
  Attached device(AnswersAt({115200}, text));
  std::strcpy(t.job.settings.hardwareName, "KD6452 stale name");
  t.job.bulkToSerial = 1;

  EXPECT_EQ(IdentifyDevice(t.job), 1);
  EXPECT_EQ(t.Log(), kSearching);
  EXPECT_EQ(t.job.deviceIdentified, 1);
  EXPECT_EQ(t.job.bulkToSerial, 0);
  EXPECT_EQ(t.job.settings.baudRate, 115200);
  EXPECT_EQ(t.HardwareName(), "KD5310");
  EXPECT_STREQ(reportedModel, "KD5310");
  EXPECT_STREQ(reportedVersion, "2.10.001");
  EXPECT_EQ(t.window.GetText(kDeviceInfo), text.substr(10));
  // Controls given back; the device and product panes stay hidden.
  for (int id : {kPortList, kFlashButton, kExitButton, kBrowseButton, kBulkToSerial}) EXPECT_TRUE(t.window.IsEnabled(id)) << id;
  for (int id : {kDeviceInfoLabel, kDeviceInfo, kProductLabel, kProductList, kBulkToSerial, kApplicationRadio,
                 kKernelRadio}) {
    EXPECT_FALSE(t.window.IsVisible(id)) << id;
  }
  EXPECT_FALSE(device.link.SerialOpen());
}

struct IdentifyRateCase {
  const char* name;
  std::set<int> rates;
  int result, bulkToSerial, baudRate;
  std::string log;
};

TEST(IdentifyDevice, RateSearch) {
  const IdentifyRateCase cases[] = {
      {"115200 and 57600", {115200, 57600}, 1, 1, 115200, kSearching},
      {"57600 only", {57600}, 1, 0, 57600, kSearching},
      {"never", {}, 0, 0, 4800, kCannotOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobOnWindow t;
    t.job.settings.baudRate = 4800;
    Attached device(AnswersAt(c.rates));
    EXPECT_EQ(IdentifyDevice(t.job), c.result);
    EXPECT_EQ(t.job.bulkToSerial, c.bulkToSerial);
    EXPECT_EQ(t.job.deviceIdentified, c.result);
    EXPECT_EQ(t.job.settings.baudRate, c.baudRate);
    EXPECT_EQ(t.Log(), c.log);
    EXPECT_TRUE(t.window.IsEnabled(kPortList));
    EXPECT_EQ(silentExitCode.load(), 0);
  }
}

struct ReplyCase {
  const char* name;
  std::string text;
  int result;
  std::string info;  // device information box
  std::string hardwareName;
  int loaderFamily;  // -9: not set
};

TEST(IdentifyDevice, FullAndShortReplies) {
  const std::string l5342 = "\r\nHareware KD5342:KB5342+KC9013";
  const std::string l5310 = "\r\nHareware KD5310:KB5310+KC9013";
  const ReplyCase cases[] = {
      {"21 characters: full", "ABCDEFGHI016KLMNOPQRS", 1, "16KLMNOPQRS", "", -9},
      {"20 characters: short, 016 -> KD5342", "ABCDEFGHI016KLMNOPQR", 1, "ABCDEFGHI016KLMNOPQR" + l5342, "", 0},
      {"short, 015 -> KD5310", "ABCDEFGHI015KLMNOPQR", 1, "ABCDEFGHI015KLMNOPQR" + l5310, "", 0},
      {"short, 999", "ABCDEFGHI999", 1, "ABCDEFGHI999" + l5342, "", 0},
      {"short, non-digit at 9", "ABCDEFGHIx16", 1, "ABCDEFGHIx16" + l5310, "", 0},
      {"short, 16 then the end", "ABCDEFGHI16", 1, "ABCDEFGHI16" + l5342, "", 0},
      {"short of 5 characters", "ABCDE", 1, "ABCDE" + l5310, "", 0},
      {"short naming a KD5342", "x2.02.019016", 1, "x2.02.019016" + l5342, "KD5342", 1},
      {"4 characters: not identified", "ABCD", 0, "", "", -9},
      // Family 3 is not identified; the shipped product list then empties the name.
      {"short naming KD6415", "KD6415 A016", 0, "", "", 3},
      {"short naming KD6452", "KD6452 A016", 0, "", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobOnWindow t;
    t.job.loaderFamily = -9;
    Attached device(AnswersAt({115200}, c.text));
    EXPECT_EQ(IdentifyDevice(t.job), c.result);
    EXPECT_EQ(t.job.deviceIdentified, c.result);
    EXPECT_EQ(t.window.GetText(kDeviceInfo), c.info);
    EXPECT_EQ(t.HardwareName(), c.hardwareName);
    EXPECT_EQ(t.job.loaderFamily, c.loaderFamily);
    EXPECT_EQ(t.Log(), kSearching);
    EXPECT_EQ(t.window.ListSelection(kProductList), c.result == 1 ? -1 : 0);
  }
}

TEST(IdentifyDevice, ReportedModelOnlyFromAModelWithRoomToSpare) {
  const std::pair<std::string, const char*> cases[] = {
      {"TMS KD6415 board Firmware Ver: 3.05.001 end", "KD6415"},
      {"TMS board Firmware Ver: 3.05.001 end KH47", "unchanged"},  // found, but too near the end
      {"TMS board without a model, Firmware Ver: 3.05.001", "unchanged"},
  };
  for (const auto& [text, model] : cases) {
    SCOPED_TRACE(text);
    JobOnWindow t;
    std::strcpy(reportedModel, "unchanged");
    Attached device(AnswersAt({115200}, text));
    EXPECT_EQ(IdentifyDevice(t.job), 1);
    EXPECT_STREQ(reportedModel, model);
    EXPECT_STREQ(reportedVersion, "3.05.001");
  }
}

TEST(IdentifyDevice, ProductListFallback) {
  {
    JobOnWindow t;
    t.window.AddListEntry(kProductList, "KB6415 engine");
    Attached device(AnswersAt({115200}, "KD6415 A016"));
    EXPECT_EQ(IdentifyDevice(t.job), 0);
    EXPECT_EQ(t.window.ListSelection(kProductList), 1);
    EXPECT_EQ(t.HardwareName(), "KD6415");  // kept: the list names it
    EXPECT_EQ(t.job.loaderFamily, 3);
  }
  {
    // Not answering: the saved name is looked up too.
    JobOnWindow t;
    std::strcpy(t.job.settings.hardwareName, "KD5310");
    t.window.AddListEntry(kProductList, "KD5310 reader");
    Attached device(AnswersAt({}));
    EXPECT_EQ(IdentifyDevice(t.job), 0);
    EXPECT_EQ(t.Log(), kCannotOpen);
    EXPECT_EQ(t.window.ListSelection(kProductList), 1);
    EXPECT_EQ(t.HardwareName(), "KD5310");
  }
}

struct UsbCase {
  const char* name;
  std::vector<std::string> paths;
  std::string log;  // "" when the device is probed
};

TEST(IdentifyDevice, UsbModes) {
  const std::string pipe =
      "Scanner is in USB Datapipe mode, please change the scanner into USB COM mode in order to perform the firmware "
      "update and then select the COM port for the scanner.\r\n";
  const std::string hid =
      "Scanner is in USB HID keyboard mode, please change the scanner into USB COM mode in order to perform the "
      "firmware update and then select the COM port for the scanner.\r\n";
  const std::string none = "Scanner is not connected.\r\n";
  const UsbCase cases[] = {
      {"data pipe", {"usb#vid_5a7e&pid_4e12#a"}, pipe},
      {"HID keyboard", {"usb#vid_5a7e&pid_4f12#a"}, hid},
      {"nothing", {}, none},
      {"6b1c ..01", {"usb#vid_6b1c&pid_0001#a"}, none},
      {"6b1c ..03", {"usb#vid_6b1c&pid_0003#a"}, none},
      {"6b1c ..10", {"usb#vid_6b1c&pid_0010#a"}, none},
      {"6b1c ..02 is probed", {"usb#vid_6b1c&pid_0002#a"}, ""},
      {"6b1c ..06 is probed", {"usb#vid_6b1c&pid_0006#a"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobOnWindow t;
    t.job.deviceIdentified = 1;
    t.window.Enable(kPortList, true);
    t.window.SetText(kDeviceInfo, "earlier device");
    Attached device(AnswersAt({115200}));
    device.usb.Write(c.paths);
    int result = IdentifyDevice(t.job);
    if (c.log.empty()) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(t.Log(), kSearching);
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(t.Log(), c.log);
    // Nothing probed, nothing else changed.
    EXPECT_TRUE(device.link.Sessions().empty());
    EXPECT_EQ(t.job.deviceIdentified, 1);
    EXPECT_TRUE(t.window.IsEnabled(kPortList));
    EXPECT_EQ(t.window.GetText(kDeviceInfo), "earlier device");
    EXPECT_FALSE(t.window.IsClosed());
    EXPECT_EQ(silentExitCode.load(), 0);
  }
}

TEST(IdentifyDevice, SilentRuns) {
  {
    // Not connected: EndSilentRun with 101, two seconds later the window closes.
    JobOnWindow t;
    t.job.silent = 1;
    UsbDevicesFile usb;
    int64_t start = NowMs();
    EXPECT_EQ(IdentifyDevice(t.job), 0);
    EXPECT_EQ(silentExitCode.load(), 101);
    EXPECT_TRUE(t.window.IsClosed());
    EXPECT_GE(NowMs() - start, 2000);
  }
  {
    // Nothing answers: 102, and the window stays.
    JobOnWindow t;
    t.job.silent = 1;
    Attached device(AnswersAt({}));
    EXPECT_EQ(IdentifyDevice(t.job), 0);
    EXPECT_EQ(silentExitCode.load(), 102);
    EXPECT_FALSE(t.window.IsClosed());
  }
}

TEST(IdentifyDevice, ChatterWithoutEnd) {
  JobOnWindow t;
  ScannerConfig chatty = AnswersAt({115200});
  chatty.chatter = true;
  Attached device(chatty);
  EXPECT_EQ(IdentifyDevice(t.job), 0);
  EXPECT_EQ(t.Log(), kCannotOpen);
  EXPECT_FALSE(device.link.SerialOpen());
}

TEST(IdentifyDevice, LongAndBinaryReplies) {
  std::string longText(1100, 'L');
  longText.replace(200, 6, "KD6447");
  std::string garbage;
  uint32_t x = 12345;
  for (int i = 0; i < 700; ++i) {
    x = x * 1103515245u + 12345u;
    garbage.push_back(static_cast<char>(x >> 16));
  }
  garbage[3] = '\0';
  garbage[40] = '\0';
  std::string shortGarbage = std::string("\xff\x00\x01\x02\x80\x7f\x00\x00\x00\x31\x36\x00", 12);
  const std::tuple<const char*, std::string, int, std::string> cases[] = {
      {"longer than the buffer", longText, 1, longText.substr(10, 1008)},
      {"binary garbage", garbage, 1, std::string(garbage.c_str() + 10)},
      {"short binary garbage", shortGarbage, 1, "\xff\r\nHareware KD5342:KB5342+KC9013"},
  };
  for (const auto& [name, text, result, info] : cases) {
    SCOPED_TRACE(name);
    JobOnWindow t;
    Attached device(AnswersAt({115200}, text));
    EXPECT_EQ(IdentifyDevice(t.job), result);
    EXPECT_EQ(t.window.GetText(kDeviceInfo), info);
  }
}

TEST(IdentifyDevice, OneAtATime) {
  // Two identifications started together on one scanner: the port opens
  // exclusively, so they must not overlap.
  test::SavedProcessValues saved;
  VirtualClock clock;
  ScopedProcessClock scoped(clock);
  Attached device(AnswersAt({115200}));
  HeadlessWindow windows[2];
  UpgradeJob jobs[2];
  int results[2] = {-1, -1};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    jobs[i].window = &windows[i];
    jobs[i].settings.port = kPort;
    threads.emplace_back([&, i] { results[i] = IdentifyDevice(jobs[i]); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 1);
}

}  // namespace
}  // namespace tolvar
