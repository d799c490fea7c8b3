// The upgrade worker against the virtual scanner: whole jobs in virtual time,
// the per-family choice of protocol, STOP, and a failing block.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

#include "discovery/identification.h"
#include "job/monitor.h"
#include "job/upgrade_job.h"
#include "job/upgrade_worker.h"
#include "window/main_window_texts.h"
#include "job/worker_context.h"
#include "package/package.h"
#include "platform/clock.h"
#include "platform/temp_folder.h"
#include "protocols/proxy_loader.h"
#include "sim/adapters/in_process.h"
#include "sim/stand_in_loaders.h"
#include "sim/virtual_scanner.h"
#include "support/hooked_clock.h"
#include "support/other_process.h"
#include "support/package_writer.h"
#include "support/pty.h"
#include "support/system_bus.h"
#include "support/temp_files.h"
#include "window/headless_window.h"

namespace tolvar {
namespace {

using sim::LoaderKind;
using sim::ScannerConfig;
using sim::VirtualScanner;
using test::PackageWriter;
using test::PatternBytes;

constexpr int kCom = 7;

// A classic device that sits in its boot ROM.
ScannerConfig ClassicInRom() {
  ScannerConfig cfg;
  cfg.loader = LoaderKind::Classic;
  cfg.startInLoader = true;
  return cfg;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job.window = &window;
    job.settings.port = kCom;
    job.settings.baudRate = 115200;
    silentExitCode = 0;
    std::strcpy(reportedModel, "KD6415");
    std::strcpy(reportedVersion, "3.06.044");
    // The classic protocol's proxy loaders beside the program.
    ASSERT_TRUE(sim::WriteStandInLoaders(folder.path()));
  }

  // A plain binary: one block that is the file itself.
  void ChoosePlainFile(const std::vector<uint8_t>& bytes) {
    std::string path = folder.File("firmware.bin");
    ASSERT_TRUE(test::SaveFileBytes(path, bytes));
    std::strcpy(job.settings.firmwareFile, path.c_str());
    job.trailer = PackageTrailer{};
    job.trailer.entries[0].size = static_cast<int32_t>(bytes.size());
    job.blockCount = 1;
  }

  void ChoosePackage(const PackageWriter& writer) {
    std::string path = folder.File("firmware.bin");
    ASSERT_TRUE(writer.WriteTo(path));
    std::strcpy(job.settings.firmwareFile, path.c_str());
    job.packageResult = ReadFirmwarePackage(path.c_str(), &job.trailer);
    ASSERT_EQ(job.packageResult, 1);
    job.blockCount = 0;
    while (job.blockCount < 4 && job.trailer.entries[job.blockCount].size != 0) ++job.blockCount;
  }

  // Starts the job and waits (in real time) for the worker to end.
  bool RunJob() {
    StartUpgrade(job);
    return WaitForWorkerEnd();
  }

  bool WaitForWorkerEnd() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (WorkerExitCode(job) != kWorkerDone) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  static std::vector<uint8_t> Prefix(const std::vector<uint8_t>& data, size_t n) {
    return std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(std::min(n, data.size())));
  }

  test::HookedClock clock;
  ScopedProcessClock useClock{clock};
  test::ProgramFolder folder;
  HeadlessWindow window;
  UpgradeJob job;
};

TEST_F(WorkerTest, PlainBinaryToClassicDeviceArrivesWhole) {
  ScannerConfig cfg = ClassicInRom();
  VirtualScanner scanner(cfg);
  sim::InProcessAdapter link(scanner, kCom);
  auto file = PatternBytes(3000, 1);
  ChoosePlainFile(file);
  job.loaderFamily = LoaderFamily::ClassicKD5310;

  ASSERT_TRUE(RunJob());
  EXPECT_EQ(job.result.load(), Success);
  EXPECT_EQ(job.upgrader.load(), nullptr);
  EXPECT_EQ(window.GetText(ControlId::Flash), "STOP");  // the monitor gives it back, not the worker
  auto blocks = scanner.Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(Prefix(blocks[0].data, file.size()), file);
  EXPECT_EQ(blocks[0].address, 1);
  // The loader found beside the program, with the fast rate (115200).
  ASSERT_EQ(scanner.ProxyLoaders().size(), 1u);
  EXPECT_EQ(scanner.ProxyLoaders()[0], sim::StandInLoader("RomSST16.bin"));
}

TEST_F(WorkerTest, PackageBlocksGoOutBootFirstEachExact) {
  ScannerConfig cfg = ClassicInRom();
  cfg.expectedBlocks = 3;
  VirtualScanner scanner(cfg);
  sim::InProcessAdapter link(scanner, kCom);
  auto kern = PatternBytes(1500, 2), appl = PatternBytes(2600, 3), boot = PatternBytes(700, 4);
  ChoosePackage(PackageWriter().Block("kern", kern).Block("appl", appl).Block("boot", boot).Engine("KD5342"));
  job.loaderFamily = LoaderFamily::ClassicKD53xx;

  ASSERT_TRUE(RunJob());
  EXPECT_EQ(job.result.load(), Success);
  auto blocks = scanner.Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  // The boot entry changed places with the first one: boot, appl, kern.
  EXPECT_EQ(Prefix(blocks[0].data, boot.size()), boot);
  EXPECT_EQ(blocks[0].address, 0);  // a boot block of families 0 and 1 goes to area 0
  EXPECT_EQ(Prefix(blocks[1].data, appl.size()), appl);
  EXPECT_EQ(blocks[1].address, 1);
  EXPECT_EQ(Prefix(blocks[2].data, kern.size()), kern);
  for (auto& b : scanner.ProxyLoaders()) EXPECT_EQ(b.size(), 2048u);
}

TEST_F(WorkerTest, FailingBlockEndsTheJobWithItsResult) {
  ScannerConfig cfg = ClassicInRom();
  cfg.expectedBlocks = 3;
  VirtualScanner scanner(cfg);
  sim::InProcessAdapter link(scanner, kCom);
  ChoosePackage(PackageWriter()
                    .Block("boot", PatternBytes(300, 5))
                    .Block("kern", PatternBytes(300, 6))
                    .Block("appl", PatternBytes(300, 7)));
  // The second block's file is gone by the time it is sent.
  ASSERT_EQ(std::remove((TempRoot() + "kVEX/kVex_kern.bin").c_str()), 0);
  job.loaderFamily = LoaderFamily::ClassicKD53xx;

  ASSERT_TRUE(RunJob());
  EXPECT_EQ(job.result.load(), ParamError);
  EXPECT_EQ(job.currentBlock.load(), 1);
  EXPECT_EQ(scanner.Blocks().size(), 1u);  // the third block is never sent
}

TEST_F(WorkerTest, NoBlocksEndsAtOnceWithParamError) {
  VirtualScanner scanner;
  sim::InProcessAdapter link(scanner, kCom);
  job.blockCount = 0;
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(job.result.load(), ParamError);
  EXPECT_TRUE(link.Sessions().empty());
}

// Whatever enabled FLASH, a package that did not read cleanly or lists no
// block never reaches the device, not even as the upgrade request.
TEST_F(WorkerTest, UnfitPackageIsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    int packageResult;
    int32_t firstBlockSize;
  };
  const Case cases[] = {{"damaged", -2, 9000}, {"blocks not unpacked", 0, 9000}, {"no block", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScannerConfig cfg;
    cfg.loader = LoaderKind::Command;
    VirtualScanner scanner(cfg);
    sim::InProcessAdapter link(scanner, kCom);
    ChoosePackage(PackageWriter().Block("appl", PatternBytes(9000, 13)).Engine("KD6415"));
    job.packageResult = c.packageResult;
    job.trailer.entries[0].size = c.firstBlockSize;
    job.loaderFamily = LoaderFamily::TextCommand;
    job.deviceIdentified = 1;
    window.SetText(ControlId::LogPane, "");

    ASSERT_TRUE(RunJob());
    EXPECT_EQ(job.result.load(), ParamError);
    EXPECT_TRUE(link.Sessions().empty());
    EXPECT_EQ(window.GetText(ControlId::LogPane), kPackageDamagedLine);
    StopUpgrade(job);  // the ended job's timer and caption go back
  }
}

TEST_F(WorkerTest, StopWhileSendingEndsWithUserBreak) {
  ScannerConfig cfg = ClassicInRom();
  VirtualScanner scanner(cfg);
  sim::InProcessAdapter link(scanner, kCom);
  ChoosePlainFile(PatternBytes(60000, 8));
  job.loaderFamily = LoaderFamily::ClassicKD5310;

  // Hold the worker once some data went out, until STOP has set the flag.
  std::mutex m;
  std::condition_variable reached;
  bool held = false;
  clock.SetHook([&] {
    CkVEXUgd* up = job.upgrader.load();
    if (!up || up->sentBytes.load() == 0 || up->userBreak.load()) return;
    {
      std::lock_guard<std::mutex> lock(m);
      held = true;
    }
    reached.notify_all();
    while (!up->userBreak.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  StartUpgrade(job);
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(reached.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
  }
  ASSERT_EQ(job.upgrader.load()->stage.load(), Sending);
  StopUpgrade(job);
  clock.SetHook(nullptr);

  EXPECT_EQ(WorkerExitCode(job), 0);  // the job let go of the worker...
  EXPECT_EQ(job.workerRunning.load(), 0);
  EXPECT_EQ(job.result.load(), UserBreak);  // ...which had ended with the break
  EXPECT_EQ(job.upgrader.load(), nullptr);
  EXPECT_NE(window.GetText(ControlId::LogPane).find("\r\n\r\n----- UPGRADE BREAK by User -----"), std::string::npos);
  EXPECT_EQ(window.GetText(ControlId::Flash), "FLASH");
  EXPECT_TRUE(window.IsEnabled(ControlId::Exit));
  EXPECT_FALSE(window.TimerRunning(kMonitorTimerId));
  EXPECT_FALSE(link.SerialOpen());
}

TEST_F(WorkerTest, FlashAgainAfterStopRunsANewJobWhateverTheTiming) {
  ScannerConfig cfg = ClassicInRom();
  auto file = PatternBytes(500, 9);
  ChoosePlainFile(file);
  job.loaderFamily = LoaderFamily::ClassicKD5310;

  for (int delayMs : {0, 1, 3, 10}) {
    {
      // STOP lands wherever the first job happens to be.
      VirtualScanner first(cfg);
      sim::InProcessAdapter link(first, kCom);
      StartUpgrade(job);
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      StopUpgrade(job);
      EXPECT_EQ(window.GetText(ControlId::Flash), "FLASH");
    }
    // A fresh device: the stopped job can neither block nor disturb this one.
    VirtualScanner second(cfg);
    sim::InProcessAdapter link(second, kCom);
    ASSERT_TRUE(RunJob()) << delayMs;
    EXPECT_EQ(job.result.load(), Success) << delayMs;
    ASSERT_EQ(second.Blocks().size(), 1u) << delayMs;
    EXPECT_EQ(Prefix(second.Blocks()[0].data, file.size()), file);
    StopUpgrade(job);  // the finished job's timer and caption go back
  }
}

// A worker that outlasts STOP's wait still holds the port and the upgrade
// log: the next job waits for it to let go before its own worker starts.
TEST_F(WorkerTest, NextJobWaitsForTheStoppedWorker) {
  ScannerConfig cfg = ClassicInRom();
  VirtualScanner scanner(cfg);
  sim::InProcessAdapter link(scanner, kCom);
  ChoosePlainFile(PatternBytes(60000, 14));
  job.loaderFamily = LoaderFamily::ClassicKD5310;

  std::atomic<bool> held{false}, released{false};
  clock.SetHook([&] {
    CkVEXUgd* up = job.upgrader.load();
    if (held.load() || !up || up->sentBytes.load() == 0) return;
    held = true;
    while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  StartUpgrade(job);
  while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  StopUpgrade(job);
  ASSERT_EQ(job.retiredWorkers.size(), 1u);  // still held after STOP's 100 ms
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    released = true;
  });
  StartUpgrade(job);
  EXPECT_TRUE(job.retiredWorkers.empty());  // the first worker had ended and was joined
  releaser.join();
  EXPECT_TRUE(WaitForWorkerEnd());  // the device was left mid-block: any result will do
  clock.SetHook(nullptr);
}

// Which protocol (and port and frame size) each family's block runs with.
struct RoutingCase {
  const char* name;
  int family;
  int port;
  int bulkToSerial;
  bool oldFirmware;
  LoaderKind loader;
  int deviceMode;
  int expectPort;       // the port the upgrader ran on
  int expectFrameSize;  // as the device saw it
};
// Names the case in test listings.
void PrintTo(const RoutingCase& c, std::ostream* os) { *os << c.name; }

class RoutingTest : public WorkerTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(RoutingTest, BlockRunsWithTheFamilysProtocol) {
  const RoutingCase& c = GetParam();
  ScannerConfig cfg;
  cfg.loader = c.loader;
  cfg.startInLoader = c.loader != LoaderKind::UsbV1;  // that loader lives in the application
  cfg.usbMode = c.deviceMode;
  cfg.usbComPort = c.bulkToSerial != 0;
  VirtualScanner scanner(cfg);
  sim::InProcessAdapter link(scanner, kCom);
  auto file = PatternBytes(9000, 10);
  ChoosePlainFile(file);
  job.loaderFamily = static_cast<LoaderFamily>(c.family);
  job.settings.port = c.port;
  job.bulkToSerial = c.bulkToSerial;
  if (c.oldFirmware) std::strcpy(reportedVersion, "3.06.043");

  ASSERT_TRUE(RunJob());
  EXPECT_EQ(job.result.load(), Success);
  auto blocks = scanner.Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].data, file);
  EXPECT_EQ(blocks[0].frameSize, c.expectFrameSize);
  bool serialUsed = false;
  for (auto& s : link.Sessions()) serialUsed |= s.port != 0;
  EXPECT_EQ(serialUsed, c.expectPort != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Families, RoutingTest,
    ::testing::Values(
        RoutingCase{"UsbV1OverPipe", 2, 0, 0, false, LoaderKind::UsbV1, sim::kUsbPipe, 0, 4000},
        RoutingCase{"UsbV1OverVirtualCom", 2, kCom, 1, false, LoaderKind::UsbV1, sim::kUsbCom, kCom, 4000},
        RoutingCase{"CommandOverPipe", 3, 0, 0, false, LoaderKind::Command, sim::kUsbPipe, 0, 8180},
        RoutingCase{"CommandOverVirtualCom", 3, kCom, 1, false, LoaderKind::Command, sim::kUsbCom, kCom, 8180},
        RoutingCase{"OldKD6415SwitchesToPipe", 3, kCom, 1, true, LoaderKind::Command, sim::kUsbPipe, 0, 8180},
        RoutingCase{"CommandOverRealCom", 3, kCom, 0, false, LoaderKind::Command, sim::kUsbCom, kCom, 1024}),
    [](const ::testing::TestParamInfo<RoutingCase>& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, IdentifiedDeviceGetsTheUpgradeRequestFirst) {
  ScannerConfig cfg;
  cfg.loader = LoaderKind::Command;
  VirtualScanner scanner(cfg);  // starts in its application
  sim::InProcessAdapter link(scanner, kCom);
  ChoosePlainFile(PatternBytes(2000, 11));
  job.loaderFamily = LoaderFamily::TextCommand;
  job.deviceIdentified = 1;

  ASSERT_TRUE(RunJob());
  EXPECT_EQ(job.result.load(), Success);
  auto commands = scanner.Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front(), "~upGrade~");
  EXPECT_EQ(scanner.Blocks().size(), 1u);
}

TEST_F(WorkerTest, RefusedUpgradeRequestEndsASilentRunWith103) {
  ScannerConfig cfg;
  cfg.loader = LoaderKind::Classic;
  cfg.upGradeAnswer = sim::UpgradeAnswer::Nak;
  cfg.silentAt = "upgrade";
  VirtualScanner scanner(cfg);
  sim::InProcessAdapter link(scanner, kCom);
  ChoosePlainFile(PatternBytes(100, 12));
  job.loaderFamily = LoaderFamily::ClassicKD5310;
  job.deviceIdentified = 1;
  job.silent = 1;

  ASSERT_TRUE(RunJob());
  EXPECT_EQ(silentExitCode.load(), 103);
  EXPECT_TRUE(window.IsClosed());
  EXPECT_TRUE(scanner.Blocks().empty());
}

// The classic protocol needs the maker's proxy loader: without it the job
// stops before anything reaches the device, the upgrade request included.
TEST_F(WorkerTest, ClassicJobWithoutItsProxyLoaderStopsBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    int family;
    int port;
    int bulkToSerial;
    LoaderKind loader;
    const char* missing;  // null: the job runs without loaders
  };
  const Case cases[] = {
      {"family 0", 0, kCom, 0, LoaderKind::Classic, "RomSST16.bin"},
      {"family 1", 1, kCom, 0, LoaderKind::Classic, "7312SST-D.bin"},
      {"family 2 on a serial port", 2, kCom, 0, LoaderKind::Classic, "7312SST-D.bin"},
      {"family 2 on the data pipe (USB V1)", 2, 0, 0, LoaderKind::UsbV1, nullptr},
      {"family 3 (text commands)", 3, kCom, 1, LoaderKind::Command, nullptr},
  };
  for (const char* name : sim::kStandInLoaderNames) ASSERT_EQ(std::remove(folder.File(name).c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScannerConfig cfg;
    cfg.loader = c.loader;
    cfg.usbMode = c.port == 0 ? sim::kUsbPipe : sim::kUsbCom;
    cfg.usbComPort = c.bulkToSerial != 0;
    VirtualScanner scanner(cfg);  // in its application: an upgrade request would reach it
    sim::InProcessAdapter link(scanner, kCom);
    ChoosePlainFile(PatternBytes(900, 13));
    job.loaderFamily = static_cast<LoaderFamily>(c.family);
    job.settings.port = c.port;
    job.bulkToSerial = c.bulkToSerial;
    job.deviceIdentified = 1;
    window.SetText(ControlId::LogPane, "");

    test::PrivateSystemBus bus;  // the sleep lock is taken without a word
    testing::internal::CaptureStderr();
    ASSERT_TRUE(RunJob());
    OnMonitorTimer(job, kMonitorTimerId);  // the outcome
    std::string err = testing::internal::GetCapturedStderr();
    if (!c.missing) {
      EXPECT_EQ(job.result.load(), Success);
      continue;
    }
    EXPECT_EQ(job.result.load(), OpenFileFailed);
    EXPECT_TRUE(link.Sessions().empty());
    EXPECT_TRUE(scanner.Commands().empty());
    const std::string why = ProxyLoaderMissingText(c.missing, c.missing);
    EXPECT_NE(why.find("The proxy loader " + std::string(c.missing) + " is not there."), std::string::npos);
    EXPECT_EQ(window.GetText(ControlId::LogPane), why + "\r\n\r\nOpen File fail! Check " + folder.File("UpgradeLog.log") +
                                            "!\r\n----- UPGRADE BREAK -----");
    EXPECT_EQ(err, why + "\n");
    EXPECT_NE(test::LoadFileText(folder.File("UpgradeLog.log")).find("Open File(" + std::string(c.missing) + ") fail!"),
              std::string::npos);
  }
}

// A port that does not open says why: the upgrade request and the block's
// run each find the port held, and the outcome shows the reason beside it,
// in the log pane, on standard error and in the upgrade log.
TEST_F(WorkerTest, PortHeldByAnotherProgramIsExplainedBesideTheOutcome) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  test::SerialCommMapFile map(test::SerialCommMapFile::Line("com0com7", kCom, pty.SlavePath()));
  test::NodeHolder other(pty.SlavePath(), test::NodeHolder::Lock::ProgramLock);
  ASSERT_TRUE(other.Ok());
  ChoosePlainFile(PatternBytes(500, 14));
  job.loaderFamily = LoaderFamily::ClassicKD5310;
  job.deviceIdentified = 1;

  test::PrivateSystemBus bus;  // the sleep lock is taken without a word
  testing::internal::CaptureStderr();
  ASSERT_TRUE(RunJob());
  OnMonitorTimer(job, kMonitorTimerId);
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(job.result.load(), OpenPortFailed);
  std::string own = test::LoadFileText("/proc/self/comm");
  own.pop_back();
  const std::string why = pty.SlavePath() + " is busy: another program holds it: " + own + " (pid " +
                          std::to_string(other.Pid()) + ", another copy of this program). Close it and try again.";
  EXPECT_EQ(window.GetText(ControlId::LogPane), why + "\r\n\r\n=== Open COM Fail!===\r\n" + why + "\r\n");
  EXPECT_EQ(err, why + "\n" + why + "\n");
  EXPECT_NE(test::LoadFileText(folder.File("UpgradeLog.log"))
                .find("Open COM7 With 9600 ....\r\r\n=== Open COM7 Fail!===\r\r\n" + why + "\r\r\n"),
            std::string::npos);
}

TEST(HasOldFirmware, ComparesModelExactlyAndVersionDigits) {
  struct Case {
    const char* model;
    const char* version;
    bool old;
  } cases[] = {
      {"KD6415", "3.06.044", false}, {"KD6415", "3.06.043", true}, {"KD6415", "2.99.999", true},
      {"KD6415 ", "1.00.000", false}, {"KD6416", "1.00.000", false}, {"KD6415", "9x.0", true},
  };
  for (const Case& c : cases) {
    std::strcpy(reportedModel, c.model);
    std::strncpy(reportedVersion, c.version, 8);
    reportedVersion[8] = '\0';
    EXPECT_EQ(HasOldFirmware(), c.old) << c.model << " " << c.version;
  }
  std::strcpy(reportedModel, "KD6415");
  std::strcpy(reportedVersion, "3.06.044");
}

}  // namespace
}  // namespace tolvar
