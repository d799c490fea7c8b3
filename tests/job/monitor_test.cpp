// The progress monitor on a headless window in virtual time. The test plays
// the worker: it sets the upgrader's stage and byte counts, the job's block
// and result, and ends the worker; each Tick() is one timer message.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "job/monitor.h"
#include "job/upgrade_job.h"
#include "job/upgrade_worker.h"
#include "job/worker_context.h"
#include "platform/program_folder.h"
#include "protocols/upgrader.h"
#include "sim/adapters/in_process.h"
#include "sim/virtual_scanner.h"
#include "support/hooked_clock.h"
#include "support/process_state.h"
#include "support/pty.h"
#include "support/scripted_device.h"
#include "support/temp_files.h"
#include "support/usb_devices_file.h"
#include "window/headless_window.h"

namespace tolvar {
namespace {

constexpr int kCom = 4;

const std::string kProbingIdentified = "Obtaining scanner data ....";
const std::string kProbingUnknown =
    "(Connected with PC's interface which you select (And power on if you select COM.))\r\nProbing.";
const std::string kNextBlock = "\r\nNext Block! Probing.";
const std::string kSendingText = "data retrieved from device.\r\nSending data ....";
const std::string kConfiguringText =
    "100%!\r\nUpdating device [WARNING .... Do not turn off of the device or remove power to the device during "
    "the upgrade process].";
const std::string kSuccessText = "OK!\r\n\r\n==== Download completed successfully ====";
const std::string kBlockDoneText = "OK!\r\n>>>>Current Block Upgrade --- OK!<<<\r\n";
const std::string kRestarted = "\r\n\r\n==== Scanner restarted successfully ==== \r\n";
const std::string kNowVersion = "\r\nNow firmware version: \t";
const std::string kDefaultsSet =
    "\r\nTolvar defaults has successfully set and the scanner is in USB HID keyboard mode. \r\n";

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    up = std::make_unique<CkVEXUgd>();
    job.window = &window;
    job.settings.port = kCom;
    job.settings.baudRate = 115200;
    job.deviceIdentified = 1;
    job.blockCount = 1;
    // As StartUpgrade and the worker leave it once the first block runs.
    job.currentBlock = 0;
    job.monitorState = 0;
    job.workerThread = worker;
    job.workerRunning = 1;
    job.upgrader = up.get();
    window.SetText(ControlId::Flash, "STOP");
    window.StartTimer(kMonitorTimerId, kMonitorPeriodMs);
    job.timerId = kMonitorTimerId;
  }
  void TearDown() override {
    job.workerThread.reset();
    job.upgrader = nullptr;
    up.reset();
  }

  void Tick(int count = 1) {
    for (int i = 0; i < count; ++i) OnMonitorTimer(job, kMonitorTimerId);
  }
  void AtStage(int stage, int ticks = 1) {
    up->stage = stage;
    Tick(ticks);
  }
  // The worker ends with `result` and the next tick sees it.
  void EndWorker(int result) {
    job.result = result;
    job.upgrader = nullptr;
    worker->exitCode = kWorkerDone;
    Tick();
  }
  // One block from probing to finished, without waiting dots.
  void RunBlock(int block, int result) {
    job.currentBlock = block;
    AtStage(Probing);
    up->totalBytes = 1000;
    up->sentBytes = 1000;
    AtStage(Sending);
    AtStage(Configuring);
    // The run returned and the worker stored its result before the monitor
    // saw Finished.
    job.result = result;
    job.finishedBlock = block;
    AtStage(Finished, 2);
  }
  std::string Pane() { return window.GetText(ControlId::LogPane); }

  test::SavedProcessValues saved;
  test::SerialCommMapFile noPorts{""};  // no COM number leads to a real node
  test::HookedClock clock;
  ScopedProcessClock useClock{clock};
  test::UsbDevicesFile usb;  // no device unless a test shows one
  test::ProgramFolder folder;
  HeadlessWindow window;
  UpgradeJob job;
  std::shared_ptr<WorkerContext> worker = std::make_shared<WorkerContext>();
  std::unique_ptr<CkVEXUgd> up;
};

TEST_F(MonitorTest, OneBlockShowsEachStageTextOnceWithDotsAndTheBar) {
  window.SetText(ControlId::LogPane, "identification text that probing replaces");
  AtStage(Probing);
  EXPECT_EQ(Pane(), kProbingIdentified);
  EXPECT_EQ(window.Progress(ControlId::ProgressBar), 0);
  EXPECT_TRUE(window.IsEnabled(ControlId::Flash));  // it acts as STOP

  // The tick after the text starts counting; a dot at every 100th tick after.
  Tick(100);
  EXPECT_EQ(Pane(), kProbingIdentified);
  Tick(1);
  EXPECT_EQ(Pane(), kProbingIdentified + ".");
  Tick(99);
  EXPECT_EQ(Pane(), kProbingIdentified + ".");
  Tick(1);
  EXPECT_EQ(Pane(), kProbingIdentified + "..");

  // Nothing known about the length yet: the bar stays at 0.
  up->totalBytes = 0;
  up->sentBytes = 500;
  AtStage(Sending);
  EXPECT_EQ(Pane(), kProbingIdentified + ".." + kSendingText);
  EXPECT_EQ(window.Progress(ControlId::ProgressBar), 0);
  up->totalBytes = 3000;
  up->sentBytes = 1000;
  Tick();
  EXPECT_EQ(window.Progress(ControlId::ProgressBar), 33);
  up->sentBytes = 2999;
  Tick();
  EXPECT_EQ(window.Progress(ControlId::ProgressBar), 99);
  EXPECT_EQ(Pane(), kProbingIdentified + ".." + kSendingText);  // no second sending text

  AtStage(Configuring);
  std::string expected = kProbingIdentified + ".." + kSendingText + kConfiguringText;
  EXPECT_EQ(Pane(), expected);
  EXPECT_EQ(window.Progress(ControlId::ProgressBar), 100);
  EXPECT_FALSE(window.IsEnabled(ControlId::Flash));
  // Configuring dots come every 120 ticks.
  Tick(120);
  EXPECT_EQ(Pane(), expected);
  Tick(1);
  EXPECT_EQ(Pane(), expected + ".");
  Tick(120);
  EXPECT_EQ(Pane(), expected + "..");

  // The last block's Finished shows nothing by itself.
  job.result = Success;
  AtStage(Finished, 3);
  EXPECT_EQ(Pane(), expected + "..");

  EndWorker(Success);  // no scanner shows up afterwards
  EXPECT_EQ(Pane(), expected + ".." + kSuccessText);
  EXPECT_EQ(Pane().find("Current Block Upgrade"), std::string::npos);
  EXPECT_EQ(silentExitCode.load(), 220);
}

TEST_F(MonitorTest, UnidentifiedDeviceGetsTheConnectText) {
  job.deviceIdentified = 0;
  window.SetText(ControlId::LogPane, "guidance");
  AtStage(Probing);
  EXPECT_EQ(Pane(), kProbingUnknown);
}

TEST_F(MonitorTest, ThreeBlocksReportEachBlockAndAppendTheNextBlockText) {
  job.blockCount = 3;
  window.SetText(ControlId::LogPane, "guidance");
  RunBlock(0, BlockDone);
  EXPECT_EQ(job.result.load(), BlockDone);
  EXPECT_EQ(job.monitorState, 0);
  RunBlock(1, BlockDone);
  RunBlock(2, Success);
  EndWorker(Success);

  const std::string block = kSendingText + kConfiguringText;
  EXPECT_EQ(Pane(), kProbingIdentified + block + kBlockDoneText +  //
                        kNextBlock + block + kBlockDoneText +      //
                        kNextBlock + block + kSuccessText);
}

TEST_F(MonitorTest, NonLastBlockThatSucceededShowsTheMessageOfItsResult) {
  // A run that ends a non-last block with Success (not BlockDone) shows that
  // result's message: the message follows the result, not the position.
  job.blockCount = 2;
  RunBlock(0, Success);
  EXPECT_EQ(Pane(), kProbingIdentified + kSendingText + kConfiguringText + kSuccessText);
  EXPECT_EQ(job.result.load(), BlockDone);
}

TEST_F(MonitorTest, FinishedWaitsForTheWorkerToStoreTheBlocksResult) {
  // The upgrader says Finished a moment before the worker stores the result:
  // the previous block's BlockDone must not be shown for this block.
  job.blockCount = 3;
  RunBlock(0, BlockDone);
  job.currentBlock = 1;
  AtStage(Probing);
  AtStage(Sending);
  AtStage(Configuring);
  const std::string before = Pane();
  AtStage(Finished, 3);  // result still holds block 0's BlockDone
  EXPECT_EQ(Pane(), before);
  job.result = Timeout;
  job.finishedBlock = 1;
  Tick();
  EXPECT_EQ(Pane(), before);  // a failure is left for the final tick
  EXPECT_EQ(job.result.load(), Timeout);
}

TEST_F(MonitorTest, FailedNonLastBlockIsReportedAsAFailure) {
  // The worker published the failure and a tick saw Finished before the
  // worker ended; the monitor must not turn the failure into BlockDone, which
  // would end the job as if it had gone well (a silent run with exit code 0).
  job.blockCount = 3;
  RunBlock(0, Timeout);
  job.upgrader = nullptr;
  worker->exitCode = kWorkerDone;  // result stays as the worker left it
  Tick();
  const std::string failure = "\r\nOver time!Check(" + folder.File("UpgradeLog.log") + ")!\r\n----- UPGRADE BREAK -----";
  EXPECT_EQ(Pane(), kProbingIdentified + kSendingText + kConfiguringText + failure);
  EXPECT_EQ(silentExitCode.load(), 211);
  EXPECT_EQ(job.result.load(), Timeout);
}

TEST_F(MonitorTest, FlashStaysDisabledAfterConfiguringAndEnabledAfterAnEarlyFailure) {
  // A job that reached Configuring: FLASH reads FLASH but stays disabled.
  AtStage(Probing);
  AtStage(Sending);
  AtStage(Configuring);
  AtStage(Finished);
  EndWorker(Timeout);
  EXPECT_EQ(window.GetText(ControlId::Flash), "FLASH");
  EXPECT_FALSE(window.IsEnabled(ControlId::Flash));
  EXPECT_TRUE(window.IsEnabled(ControlId::Exit));
  EXPECT_TRUE(window.IsEnabled(ControlId::PortList));
  EXPECT_TRUE(window.IsEnabled(ControlId::Browse));
  EXPECT_FALSE(window.TimerRunning(kMonitorTimerId));
  EXPECT_EQ(job.timerId.load(), 0u);
  EXPECT_EQ(job.workerRunning.load(), 0);
  EXPECT_EQ(job.monitorState, 0);

  // Later ticks of a stopped timer do nothing.
  std::string pane = Pane();
  Tick(3);
  EXPECT_EQ(Pane(), pane);
}

TEST_F(MonitorTest, FailureWhileProbingLeavesFlashEnabled) {
  AtStage(Probing);
  window.Enable(ControlId::PortList, false);
  EndWorker(OpenPortFailed);
  EXPECT_TRUE(window.IsEnabled(ControlId::Flash));
  EXPECT_EQ(window.GetText(ControlId::Flash), "FLASH");
  EXPECT_TRUE(window.IsEnabled(ControlId::PortList));
}

TEST_F(MonitorTest, FailureWhileSendingLeavesFlashEnabled) {
  AtStage(Probing);
  AtStage(Sending);
  EndWorker(TooManyErrors);
  EXPECT_TRUE(window.IsEnabled(ControlId::Flash));
  EXPECT_EQ(window.GetText(ControlId::Flash), "FLASH");
}

TEST_F(MonitorTest, UnknownStageResetsTheDisplayState) {
  AtStage(Probing);
  AtStage(Sending);
  AtStage(7);
  EXPECT_EQ(job.monitorState, 0);
  EXPECT_EQ(job.dotCount, -1);
  // The next probing tick shows the probing text again, replacing the pane.
  AtStage(Probing);
  EXPECT_EQ(Pane(), kProbingIdentified);
}

TEST_F(MonitorTest, TimerOfAnotherIdIsIgnored) {
  up->stage = Probing;
  OnMonitorTimer(job, 501);
  EXPECT_EQ(Pane(), "");
  EXPECT_EQ(job.monitorState, 0);
}

// While the scanner writes its flash the bar says what it does, with the
// wait's limit and how long it may still take, by the second.
TEST_F(MonitorTest, FlashWritingTellsItsStageLimitAndTimeLeft) {
  up->totalBytes = 1000;
  up->sentBytes = 1000;
  AtStage(Probing);
  AtStage(Sending);
  up->phase = static_cast<int>(UpgradePhase::Erasing);
  up->FlashWait(2000, NowMs() + 2000 + 80000);
  AtStage(Configuring);
  auto bar = [&] { return window.GetText(ControlId::ProgressBar); };
  EXPECT_TRUE(window.IsBusy());
  EXPECT_EQ(bar(), "Block 1 of 1 \u00b7 erasing the flash (limit 0:02) \u00b7 up to 1:22 left");
  clock.SleepMs(1000);
  Tick();
  EXPECT_EQ(bar(), "Block 1 of 1 \u00b7 erasing the flash (limit 0:02) \u00b7 up to 1:21 left");
  up->phase = static_cast<int>(UpgradePhase::Programming);
  up->FlashWait(80000, NowMs() + 80000);
  Tick();
  EXPECT_EQ(bar(), "Block 1 of 1 \u00b7 writing the flash (limit 1:20) \u00b7 up to 1:20 left");
  EXPECT_EQ(window.Progress(ControlId::ProgressBar), 100);
  EndWorker(Success);
  EXPECT_FALSE(window.IsBusy());
  EXPECT_EQ(window.GetText(ControlId::ProgressBar), "");
}

struct OutcomeCase {
  int result;
  int settingsPort;
  std::string message;
};

TEST_F(MonitorTest, OutcomeMessagesOfEveryResult) {
  // The failure texts name the upgrade log where it really is.
  const std::string log = folder.File("UpgradeLog.log");
  const std::string brk = "!\r\n----- UPGRADE BREAK -----";
  const OutcomeCase cases[] = {
      {Success, 3, "OK!\r\n\r\n==== Download completed successfully ===="},
      {BlockDone, 3, "OK!\r\n>>>>Current Block Upgrade --- OK!<<<\r\n"},
      {UserBreak, 3, "\r\n\r\n----- UPGRADE BREAK by User -----"},
      {OpenFileFailed, 3, "\r\nOpen File fail! Check " + log + brk},
      {OpenPortFailed, 0, "\r\n=== Open USB Fail!===\r\n"},
      {OpenPortFailed, 3, "\r\n=== Open COM Fail!===\r\n"},
      {TooManyErrors, 3, "\r\nOver Errors! Check " + log + brk},
      {UnexpectedByte, 3, "\r\nReceive Unknown char! Check " + log + brk},
      {Timeout, 3, "\r\nOver time!Check(" + log + ")" + brk},
      {ParamError, 3, " A-Param Error!Check " + log + brk},
      {UnknownError, 3, " B-Unknown error!Check " + log + brk},
      {-5, 3, " C-Unknown error!Check " + log + brk},
      {2, 3, " C-Unknown error!Check " + log + brk},
  };
  for (const OutcomeCase& c : cases) {
    window.SetText(ControlId::LogPane, "x");
    job.settings.port = c.settingsPort;
    ShowOutcome(job, c.result);
    EXPECT_EQ(Pane(), "x" + c.message) << c.result << " port " << c.settingsPort;
  }
}

TEST_F(MonitorTest, FailureTextsNameTheUpgradeLogOfAnInstalledProgram) {
  // An installed program (<prefix>/bin beside <prefix>/share/tolvar-scanner)
  // keeps its upgrade log in $XDG_STATE_HOME/tolvar-scanner.
  test::ScratchFolder prefix;
  for (const char* dir : {"bin", "share", "share/tolvar-scanner"}) {
    ASSERT_EQ(mkdir(prefix.File(dir).c_str(), 0700), 0);
  }
  test::ScopedEnvVar state("XDG_STATE_HOME", prefix.File("state"));
  SetProgramFolderOverride(prefix.File("bin"));
  ShowOutcome(job, Timeout);
  SetProgramFolderOverride(folder.path());
  EXPECT_EQ(Pane(), "\r\nOver time!Check(" + prefix.File("state") +
                        "/tolvar-scanner/UpgradeLog.log)!\r\n----- UPGRADE BREAK -----");
}

TEST_F(MonitorTest, OpenPortFailureNamesTheSettingsPortNotTheUpgradersPort) {
  // Family 3 may have switched the upgrader itself to the data pipe.
  job.settings.port = 3;
  up->port = 0;
  AtStage(Probing);
  EndWorker(OpenPortFailed);
  EXPECT_EQ(Pane(), kProbingIdentified + "\r\n=== Open COM Fail!===\r\n");
  EXPECT_EQ(silentExitCode.load(), 211);
}

TEST_F(MonitorTest, LogPaneIsEmptiedOnlyWhenItHoldsMoreThan20480Characters) {
  window.SetText(ControlId::LogPane, std::string(20480, 'a'));
  AppendLog(job, "b", true);
  EXPECT_EQ(Pane(), std::string(20480, 'a') + "b");
  AppendLog(job, "c", true);  // now 20481 characters
  EXPECT_EQ(Pane(), "c");
  AppendLog(job, "replaced", false);
  EXPECT_EQ(Pane(), "replaced");
}

// The final tick after a success, with a scanner model behind the settings'
// port and a USB device list that follows the model.
class RestartTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    std::memcpy(job.trailer.version, "3.07.001", 8);
  }
  // A scanner model behind the settings' port; unless told otherwise the USB
  // list follows it.
  void Attach(const sim::ScannerConfig& cfg = {}, bool follow = true) {
    scanner = std::make_unique<sim::VirtualScanner>(cfg);
    link = std::make_unique<sim::InProcessAdapter>(*scanner, kCom);
    if (!follow) return;
    usb.Follow(*scanner);
    clock.SetHook([this] { usb.Follow(*scanner); });
  }
  void TearDown() override {
    clock.SetHook(nullptr);
    MonitorTest::TearDown();
  }
  std::string Tail() { return Pane().substr(kSuccessText.size()); }

  std::unique_ptr<sim::VirtualScanner> scanner;
  std::unique_ptr<sim::InProcessAdapter> link;
};

TEST_F(RestartTest, ScannerBackInComModeShowsItsVersionAndGetsItsDefaults) {
  sim::ScannerConfig cfg;
  cfg.identText = "TMS-SIM03 KD6415 Tolvar Mobile Scanner Firmware Ver: 3.07.001 Serial: SIM0000003";
  Attach(cfg);

  EndWorker(Success);
  EXPECT_EQ(Tail(), kRestarted + kNowVersion + "3.07.001\r\n" + kDefaultsSet);
  EXPECT_EQ(silentExitCode.load(), 300);
  auto commands = scanner->Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "qdx0700150;");
  EXPECT_EQ(scanner->UsbMode(), sim::kUsbHid);
  // The 11 bytes went out in one write on a channel of their own.
  auto sessions = link->Sessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions.back().written, std::vector<uint8_t>({'q', 'd', 'x', '0', '7', '0', '0', '1', '5', '0', ';'}));
  EXPECT_EQ(sessions.back().baud, 115200);
  EXPECT_FALSE(link->SerialOpen());
}

TEST_F(RestartTest, OtherVersionIsNotShownAndTheRunStillSucceeds) {
  Attach();  // reports 2.10.001
  EndWorker(Success);
  EXPECT_EQ(Tail(), kRestarted + kNowVersion + kDefaultsSet);
  EXPECT_EQ(silentExitCode.load(), 300);
}

TEST_F(RestartTest, ScannerBackInAnotherMakersModeGetsNoDefaultCommand) {
  // vid 6b1c, product id ending in 06: back (code 7), but not the USB COM mode.
  Attach({}, false);
  usb.WriteRaw("usb#vid_6b1c&pid_0006#x\n");
  EndWorker(Success);
  EXPECT_EQ(Tail(), kRestarted + kNowVersion);
  EXPECT_EQ(silentExitCode.load(), 300);
  for (const auto& c : scanner->Commands()) EXPECT_NE(c, "qdx0700150;");
}

TEST_F(RestartTest, ScannerThatNeverComesBackEndsWith220AfterAllScans) {
  const int64_t start = NowMs();
  EndWorker(Success);
  EXPECT_EQ(Tail(), "");
  EXPECT_EQ(silentExitCode.load(), 220);
  // 1 s, then 31 scans 100 ms apart.
  EXPECT_EQ(NowMs() - start, 1000 + 30 * 100);
}

TEST_F(RestartTest, UnreadableUsbListIsToldOnceAndCountsAsNotBack) {
  test::ScratchFolder folder;
  test::ScopedEnvVar unreadable("TOLVAR_USB_DEVICES", folder.path());
  EndWorker(Success);
  EXPECT_EQ(Tail(), "");
  EXPECT_EQ(silentExitCode.load(), 220);
  EXPECT_EQ(window.Messages(), std::vector<std::string>{"获取相关的设备信息集GUID句柄失败！\r\nThe list of USB devices cannot be read."});
}

TEST_F(RestartTest, ScannerThatComesBackButGivesNoIdentificationEndsWith221) {
  sim::ScannerConfig cfg;
  cfg.silentAt = "ident";
  Attach(cfg);
  EndWorker(Success);
  // The default-setting command still goes to a scanner in USB COM mode.
  EXPECT_EQ(Tail(), kRestarted + kNowVersion + kDefaultsSet);
  EXPECT_EQ(silentExitCode.load(), 221);
  int queries = 0;
  for (const auto& c : scanner->Commands()) queries += c == "3G";
  EXPECT_EQ(queries, 4);
}

struct ReplyCase {
  const char* text;
  int code;
};
// Names the case in test listings.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << "reply of " << std::string(c.text).size() << " characters"; }

class RestartReplyTest : public RestartTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(RestartReplyTest, OnlyAReplyOfMoreThan20CharactersCounts) {
  sim::ScannerConfig cfg;
  cfg.identText = GetParam().text;
  Attach(cfg);
  EndWorker(Success);
  EXPECT_EQ(silentExitCode.load(), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RestartReplyTest,
                         ::testing::Values(ReplyCase{"KD6415 3.07.001 abcde", 300},  // 21 characters
                                           ReplyCase{"KD6415 3.07.001 abcd", 221}));

TEST_F(RestartTest, ChatteringScannerCannotHoldTheFinalTick) {
  // Its port always has one more byte waiting; each byte takes 1 ms, as on a
  // line.
  test::ScriptedDevice device({kCom});
  device.streamMs = std::numeric_limits<int>::max();
  usb.Show(sim::kUsbCom);
  EndWorker(Success);  // returns: the drain before the command gives up
  EXPECT_EQ(silentExitCode.load(), 221);
  EXPECT_EQ(Tail(), kRestarted + kNowVersion);
  EXPECT_FALSE(window.TimerRunning(kMonitorTimerId));
}

struct ExitCase {
  int result;
  int before;  // silentExitCode before the final tick
  int code;
};
// Names the case in test listings.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << "result " << c.result; }

class FinalTickCodeTest : public MonitorTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(FinalTickCodeTest, SetsTheSilentExitCodeOfTheResult) {
  silentExitCode = GetParam().before;
  EndWorker(GetParam().result);
  EXPECT_EQ(silentExitCode.load(), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Results, FinalTickCodeTest,
                         ::testing::Values(ExitCase{UserBreak, 0, 210}, ExitCase{Timeout, 0, 211},
                                           ExitCase{OpenPortFailed, 0, 211}, ExitCase{-5, 0, 211},
                                           ExitCase{BlockDone, 0, 0}, ExitCase{BlockDone, 103, 103}));

TEST_F(MonitorTest, SilentRunClosesTheWindowTwoSecondsAfterTheFinalTick) {
  job.silent = 1;
  const int64_t start = NowMs();
  EndWorker(Timeout);
  EXPECT_EQ(silentExitCode.load(), 211);
  EXPECT_TRUE(window.IsClosed());
  EXPECT_EQ(NowMs() - start, 2000);
}

TEST_F(MonitorTest, OutsideSilentRunsTheWindowStaysOpen) {
  EndWorker(UserBreak);
  EXPECT_FALSE(window.IsClosed());
  EXPECT_EQ(Pane(), "\r\n\r\n----- UPGRADE BREAK by User -----");
}

}  // namespace
}  // namespace tolvar
