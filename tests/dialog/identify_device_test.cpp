/*
 * Tests IdentifyDevice, which probes a scanner on the job's COM port and records what it learns in
 * the job, the window and the globals reportedModel and reportedVersion. Each test builds a
 * JobOnWindow, a job bound to a headless window under a virtual clock. It attaches a simulated
 * device that answers at chosen baud rates, then checks the return value, the log pane, the device
 * box, the hardware name, the loader family and the state of the controls. The cases cover the
 * rate search, full and short replies, the product-list fallback, USB modes refused before any
 * probe, an unreadable device list, silent-run exit codes, endless chatter, oversized or binary
 * replies, and two identifications at once.
 */
#include "dialog/identify_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "window/main_dialog_template.h"
#include "discovery/identification.h"
#include "sim/virtual_scanner.h"
#include "support/discovery_fixtures.h"
#include "support/temp_files.h"
#include "support/pty.h"
#include "window/headless_window.h"

namespace tolvar {
namespace {

using sim::ScannerConfig;
using test::AnswersAt;
using test::Attached;
using test::UsbDevicesFile;

// The job of a dialog on a headless window, in virtual time.
struct JobOnWindow {
  // The job logs to this window and probes `port`. The default of 7 is the same number as kPort.
  explicit JobOnWindow(int port = 7) {
    job.window = &window;
    job.settings.port = port;
  }
  std::string Log() { return window.GetText(ControlId::LogPane); }
  // hardwareName is a fixed char array that may be full with no NUL, so strnlen keeps the read
  // inside its size.
  std::string HardwareName() const {
    return std::string(job.settings.hardwareName, strnlen(job.settings.hardwareName, sizeof job.settings.hardwareName));
  }

  test::SavedProcessValues saved;
  VirtualClock clock;
  // Members are built in order and destroyed in reverse, and scopedClock refers to clock, so it
  // must be declared after it.
  ScopedProcessClock scopedClock{clock};
  HeadlessWindow window{MainDialogTemplate()};
  UpgradeJob job;
};

constexpr int kPort = 7;
const std::string kSearching = "\r\n\r\nSearching for device.....";
const std::string kCannotOpen = "Can not open the com port.\r\n";

// The stale name is overwritten, and bulkToSerial and its check box are both cleared by a
// successful 115200 reply.
TEST(IdentifyDevice, FullReply) {
  JobOnWindow t;
  const std::string text = sim::DefaultIdentification(sim::LoaderKind::Classic);
  Attached device(AnswersAt({115200}, text));
  std::strcpy(t.job.settings.hardwareName, "KD6452 stale name");
  t.job.bulkToSerial = 1;
  t.window.SetChecked(ControlId::BulkToSerial, true);

  EXPECT_EQ(IdentifyDevice(t.job), 1);
  EXPECT_EQ(t.Log(), kSearching);
  EXPECT_EQ(t.job.deviceIdentified, 1);
  EXPECT_EQ(t.job.bulkToSerial, 0);
  EXPECT_FALSE(t.window.IsChecked(ControlId::BulkToSerial));
  EXPECT_EQ(t.job.settings.baudRate, 115200);
  EXPECT_EQ(t.HardwareName(), "KD5310");
  EXPECT_STREQ(reportedModel, "KD5310");
  EXPECT_STREQ(reportedVersion, "2.10.001");
  // The box shows the reply from index 10 on, dropping its first ten characters.
  EXPECT_EQ(t.window.GetText(ControlId::DeviceInfo), text.substr(10));
  // Controls given back; the device and product panes stay hidden.
  for (ControlId id : {ControlId::PortList, ControlId::Flash, ControlId::Exit, ControlId::Browse, ControlId::BulkToSerial}) EXPECT_TRUE(t.window.IsEnabled(id)) << ToInt(id);
  for (ControlId id : {ControlId::DeviceInfoLabel, ControlId::DeviceInfo, ControlId::ProductLabel, ControlId::ProductList, ControlId::BulkToSerial, ControlId::ApplicationRadio,
                 ControlId::KernelRadio}) {
    EXPECT_FALSE(t.window.IsVisible(id)) << ToInt(id);
  }
  EXPECT_FALSE(device.link.SerialOpen());
}

struct IdentifyRateCase {
  const char* name;
  std::set<int> rates;
  int result, bulkToSerial, baudRate;
  std::string log;
};

// With 115200 and 57600 both answered, 115200 is kept and bulkToSerial becomes 1. With only 57600
// it becomes 0 and baudRate is 57600. With no rate answered the result is 0, baudRate keeps its
// 4800 and the log says the port cannot be opened.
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
    // The check box starts showing the opposite: identification sets both.
    t.job.bulkToSerial = 1 - c.bulkToSerial;
    t.window.SetChecked(ControlId::BulkToSerial, t.job.bulkToSerial == 1);
    Attached device(AnswersAt(c.rates));
    EXPECT_EQ(IdentifyDevice(t.job), c.result);
    EXPECT_EQ(t.job.bulkToSerial, c.bulkToSerial);
    EXPECT_EQ(t.window.IsChecked(ControlId::BulkToSerial), c.bulkToSerial == 1);
    EXPECT_EQ(t.job.deviceIdentified, c.result);
    EXPECT_EQ(t.job.settings.baudRate, c.baudRate);
    EXPECT_EQ(t.Log(), c.log);
    EXPECT_TRUE(t.window.IsEnabled(ControlId::PortList));
    // Not a silent run, so no exit code is set.
    EXPECT_EQ(silentExitCode.load(), 0);
  }
}

struct ReplyCase {
  const char* name;
  std::string text;
  int result;
  std::string info;  // device information box
  std::string hardwareName;
  // -9 lies outside the enum and is set before each run, so a family the code never writes reads
  // back as -9.
  int loaderFamily;  // -9: not set
};

TEST(IdentifyDevice, FullAndShortReplies) {
  const std::string l5342 = "\r\nHareware KD5342:KB5342+KC9013";
  const std::string l5310 = "\r\nHareware KD5310:KB5310+KC9013";
  // Replies of 21 characters or more are full. "ABCDEFGHI" (9) plus "016" (3) plus "KLMNOPQRS" (9)
  // makes 21, and substr(10) gives "16KLMNOPQRS". Replies of 5 to 20 characters are short: the box
  // shows the whole reply plus a Hareware line for KD5342 or KD5310, and the family becomes 0
  // unless the reply names a model. Four characters identify nothing.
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
    t.job.loaderFamily = static_cast<LoaderFamily>(-9);
    Attached device(AnswersAt({115200}, c.text));
    EXPECT_EQ(IdentifyDevice(t.job), c.result);
    EXPECT_EQ(t.job.deviceIdentified, c.result);
    EXPECT_EQ(t.window.GetText(ControlId::DeviceInfo), c.info);
    EXPECT_EQ(t.HardwareName(), c.hardwareName);
    EXPECT_EQ(static_cast<int>(t.job.loaderFamily), c.loaderFamily);
    EXPECT_EQ(t.Log(), kSearching);
    // An identified device leaves no product selected (-1), while a failed one selects index 0
    // unless the fallback finds a match.
    EXPECT_EQ(t.window.ListSelection(ControlId::ProductList), c.result == 1 ? -1 : 0);
  }
}

// The model is taken only from the middle of the text. A model at the very end or none at all
// leaves "unchanged", while the version after "Firmware Ver:" is read every time.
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

// A failed identification falls back to the product list. The reply's model selects the added
// entry at index 1, keeps the name KD6415 and sets TextCommand.
TEST(IdentifyDevice, ProductListFallback) {
  {
    JobOnWindow t;
    t.window.AddListEntry(ControlId::ProductList, "KB6415 engine");
    Attached device(AnswersAt({115200}, "KD6415 A016"));
    EXPECT_EQ(IdentifyDevice(t.job), 0);
    EXPECT_EQ(t.window.ListSelection(ControlId::ProductList), 1);
    EXPECT_EQ(t.HardwareName(), "KD6415");  // kept: the list names it
    EXPECT_EQ(t.job.loaderFamily, LoaderFamily::TextCommand);
  }
  {
    // Not answering: the saved name is looked up too.
    JobOnWindow t;
    std::strcpy(t.job.settings.hardwareName, "KD5310");
    t.window.AddListEntry(ControlId::ProductList, "KD5310 reader");
    Attached device(AnswersAt({}));
    EXPECT_EQ(IdentifyDevice(t.job), 0);
    EXPECT_EQ(t.Log(), kCannotOpen);
    EXPECT_EQ(t.window.ListSelection(ControlId::ProductList), 1);
    EXPECT_EQ(t.HardwareName(), "KD5310");
  }
}

struct UsbCase {
  const char* name;
  std::vector<std::string> paths;
  std::string log;  // "" when the device is probed
};

// Device paths are checked before any port is opened. Two pid values of one vendor get their own
// mode messages, other 6b1c pids and an empty list say not connected, and only 6b1c pids 0002 and
// 0006 go on to be probed.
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
    t.window.Enable(ControlId::PortList, true);
    t.window.SetText(ControlId::DeviceInfo, "earlier device");
    Attached device(AnswersAt({115200}));
    device.usb.Write(c.paths);
    int result = IdentifyDevice(t.job);
    // An empty expected log marks a row that is probed and must identify.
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
    EXPECT_TRUE(t.window.IsEnabled(ControlId::PortList));
    EXPECT_EQ(t.window.GetText(ControlId::DeviceInfo), "earlier device");
    EXPECT_FALSE(t.window.IsClosed());
    EXPECT_EQ(silentExitCode.load(), 0);
  }
}

// Pointing TOLVAR_USB_DEVICES at a folder rather than a file makes the device list unreadable. The
// message box reports it, and no session is opened.
TEST(IdentifyDevice, UnreadableUsbListIsToldInAMessageBox) {
  JobOnWindow t;
  Attached device(AnswersAt({115200}));
  test::ScratchFolder folder;
  test::ScopedEnvVar unreadable("TOLVAR_USB_DEVICES", folder.path());
  EXPECT_EQ(IdentifyDevice(t.job), 0);
  EXPECT_EQ(t.Log(), "Scanner is not connected.\r\n");
  EXPECT_EQ(t.window.Messages(), std::vector<std::string>{"获取相关的设备信息集GUID句柄失败！\r\nThe list of USB devices cannot be read."});
  EXPECT_TRUE(device.link.Sessions().empty());
}

// The port map sends port 7 to a node that does not exist. The reason goes to stderr with "\n",
// and into the log after the cannot-open line with "\r\n".
TEST(IdentifyDevice, PortThatCannotBeOpenedSaysWhy) {
  // The port list leads to a node that is not there.
  JobOnWindow t;
  UsbDevicesFile usb({sim::UsbDevicePath(sim::kUsbCom)});
  test::SerialCommMapFile map(test::SerialCommMapFile::Line("com0com7", kPort, "/dev/ttyTolvarUnplugged"));
  const std::string why =
      "/dev/ttyTolvarUnplugged is gone: there is no device behind it (the scanner was unplugged, or the port does "
      "not exist). Plug the scanner in and choose its port again.";
  testing::internal::CaptureStderr();
  EXPECT_EQ(IdentifyDevice(t.job), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), why + "\n");
  EXPECT_EQ(t.Log(), kCannotOpen + why + "\r\n");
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
    // The close comes only after two seconds of clock time have passed since the call began.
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

// A device that chatters without ending its reply fails like a port that cannot be opened, and the
// serial port is closed afterwards.
TEST(IdentifyDevice, ChatterWithoutEnd) {
  JobOnWindow t;
  ScannerConfig chatty = AnswersAt({115200});
  chatty.chatter = true;
  Attached device(chatty);
  EXPECT_EQ(IdentifyDevice(t.job), 0);
  EXPECT_EQ(t.Log(), kCannotOpen);
  EXPECT_FALSE(device.link.SerialOpen());
}

// A 1100-character reply fills the box with only 1008 characters starting at index 10, so the
// model placed at 200 is still read.
TEST(IdentifyDevice, LongAndBinaryReplies) {
  std::string longText(1100, 'L');
  longText.replace(200, 6, "KD6447");
  std::string garbage;
  // A fixed seed and a linear congruential step give the same 700 bytes on every run.
  uint32_t x = 12345;
  for (int i = 0; i < 700; ++i) {
    x = x * 1103515245u + 12345u;
    garbage.push_back(static_cast<char>(x >> 16));
  }
  // NULs at 3 and 40: the expected box is the C string starting at index 10, which ends at the NUL
  // at 40.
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
    EXPECT_EQ(t.window.GetText(ControlId::DeviceInfo), info);
  }
}

// Each job has its own window, so only the device and port 7 are shared. The lambda captures i by
// value because the loop variable keeps changing.
TEST(IdentifyDevice, OneAtATime) {
  // Two identifications started together on one scanner: the port opens
  // exclusively, so they must not overlap.
  test::SavedProcessValues saved;
  VirtualClock clock;
  ScopedProcessClock scoped(clock);
  Attached device(AnswersAt({115200}));
  HeadlessWindow windows[2] = {HeadlessWindow{MainDialogTemplate()}, HeadlessWindow{MainDialogTemplate()}};
  UpgradeJob jobs[2];
  // Starting at -1 makes a thread that never stores its result fail the checks.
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
