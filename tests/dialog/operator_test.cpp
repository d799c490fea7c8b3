// What the operator meets around a failure, through the dialog on a headless
// window against an in-process scanner in virtual time: a window that waits
// for a scanner and follows plugging, FLASH only when an upgrade can start,
// a scanner left in one of its loaders, and closing while the flash is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "dialog_fixture.h"
#include "protocols/upgrader.h"
#include "sim/stand_in_loaders.h"
#include "window/main_window_texts.h"

namespace tolvar {
namespace {

using test::kCom;
using test::kFound;
using test::kNoDriver;
using test::kNotConnected;
using test::kReady;
using test::kSearching;
using test::PackageWriter;
using test::PatternBytes;
using test::SerialCommMapFile;
using test::StartupTest;

const std::string kPortLine = SerialCommMapFile::Line("\\Device\\com0com4", kCom, "/nonexistent/tty4");

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class OperatorTest : public StartupTest {
 protected:
  // The scanner, and a worker that waits (in real time) wherever `hold`
  // says, until STOP breaks it off or the hold is let go.
  void Connect() {
    StartupTest::Connect();
    const auto uiThread = std::this_thread::get_id();
    clock.SetHook([this, uiThread] {
      usb.Follow(*scanner);
      if (std::this_thread::get_id() == uiThread) return;
      for (;;) {
        CkVEXUgd* up = Job().upgrader.load();
        std::function<bool(CkVEXUgd&)> h;
        {
          std::lock_guard<std::mutex> lock(holdMutex);
          h = hold;
        }
        if (!up || up->userBreak.load() || !h || !h(*up)) return;
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void Hold(std::function<bool(CkVEXUgd&)> where) {
    std::lock_guard<std::mutex> lock(holdMutex);
    held = false;
    hold = std::move(where);
  }
  void Release() { Hold(nullptr); }
  void TearDown() override {
    Release();
    StartupTest::TearDown();
  }

  bool Flash() { return window.IsEnabled(ControlId::Flash); }
  bool JobRuns() { return Job().workerThread && WorkerExitCode(Job()) != kWorkerDone; }

  std::mutex holdMutex;
  std::function<bool(CkVEXUgd&)> hold;
  std::atomic<bool> held{false};
  // FLASH, then the loop until the job has ended (its final tick included).
  bool FlashAndFinish() {
    window.Click(ControlId::Flash);
    if (!Job().workerThread) return false;
    return RunUntil([&] { return !JobRuns() && Job().timerId.load() == 0; });
  }
  // The scanner leaves USB and the serial-port map (or comes back).
  void Unplug() {
    scanner->Unplug(NowMs());
    usb.Follow(*scanner);
    ASSERT_TRUE(ports.Rewrite(""));
  }
  void PlugIn() {
    scanner->PlugIn(NowMs());
    usb.Follow(*scanner);
    ASSERT_TRUE(ports.Rewrite(kPortLine));
  }
};

// Started before the scanner is plugged in, the window keeps the system's box
// and says in plain words what to do; the scanner plugged in later is taken
// up as at start-up.
TEST_F(OperatorTest, WithoutAPortTheWindowWaitsForTheScannerAndGoesOnWhenItIsPluggedIn) {
  ASSERT_TRUE(ports.Rewrite(""));
  WriteFirmware();
  Make();
  ASSERT_TRUE(Start("ZRVuzaradUZ"));
  EXPECT_EQ(window.Messages(), std::vector<std::string>{kNoDriver});
  EXPECT_EQ(window.Advice(), std::vector<std::string>{kNoPortAdvice});
  EXPECT_FALSE(window.IsClosed());
  EXPECT_EQ(window.Caption(), "Tolvar Mobile Scanner v3.3");
  EXPECT_EQ(Pane(), std::string(kNoPortAdvice) + "\r\n");
  EXPECT_FALSE(Flash());
  EXPECT_EQ(silentExitCode.load(), 0);

  Pass(2000);  // nothing plugged in: nothing happens
  EXPECT_EQ(Pane(), std::string(kNoPortAdvice) + "\r\n");

  Connect();
  ASSERT_TRUE(ports.Rewrite(kPortLine));
  Pass(600);
  EXPECT_EQ(window.ListCount(ControlId::PortList), 1);
  EXPECT_EQ(Job().settings.port, kCom);
  EXPECT_EQ(Pane(), kSearching + kFound + kReady);
  EXPECT_TRUE(Flash());
  EXPECT_TRUE(Has(window.GetText(ControlId::DeviceInfo), "KD6415"));
}

TEST_F(OperatorTest, UnpluggingClearsTheDeviceAndPluggingInAgainIdentifiesAnew) {
  WriteFirmware();
  Connect();
  Make();
  ASSERT_TRUE(Start("ZRVuzaradUZ"));
  ASSERT_TRUE(Has(window.GetText(ControlId::DeviceInfo), "KD6415"));
  ASSERT_TRUE(Flash());

  Unplug();
  Pass(600);
  EXPECT_EQ(window.ListCount(ControlId::PortList), 0);
  EXPECT_EQ(window.GetText(ControlId::DeviceInfo), "");
  EXPECT_FALSE(window.IsVisible(ControlId::DeviceInfo));
  EXPECT_FALSE(Flash());
  EXPECT_EQ(Job().deviceIdentified, 0);
  EXPECT_TRUE(Has(Pane(), kScannerGoneAdvice)) << Pane();

  PlugIn();
  Pass(600);
  EXPECT_EQ(window.ListCount(ControlId::PortList), 1);
  EXPECT_EQ(Pane(), kSearching + kFound + kReady);
  EXPECT_TRUE(window.IsVisible(ControlId::DeviceInfo));
  EXPECT_TRUE(Has(window.GetText(ControlId::DeviceInfo), "KD6415"));
  EXPECT_TRUE(Flash());
}

// HID keyboard and data-pipe mode: FLASH stays off, a plain line says what to
// do, and the scanner switched to its USB COM mode is taken up by itself.
struct ModeCase {
  int mode;
  const char* text;
  const char* advice;
};
class UsbModeTest : public OperatorTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(UsbModeTest, ScannerInAModeThatCannotBeUpgradedGetsNoFlashUntilItIsSwitched) {
  const ModeCase& c = GetParam();
  WriteFirmware();
  cfg.usbMode = c.mode;
  Connect();
  Make();
  ASSERT_TRUE(Start("ZRVuzaradUZ"));
  EXPECT_EQ(Pane(), std::string(c.text) + c.advice + "\r\n");
  EXPECT_FALSE(Flash());
  window.Click(ControlId::Flash);
  EXPECT_FALSE(Job().workerThread);

  cfg.usbMode = sim::kUsbCom;
  Connect();  // its setting code scanned: the same scanner in USB COM mode
  Pass(600);
  EXPECT_EQ(Pane(), kSearching + kFound + kReady);
  EXPECT_TRUE(Flash());
}

INSTANTIATE_TEST_SUITE_P(Modes, UsbModeTest,
                         ::testing::Values(ModeCase{sim::kUsbHid, kHidModeText, kHidModeAdvice},
                                           ModeCase{sim::kUsbPipe, kDataPipeModeText, kDataPipeModeAdvice}));

// A scanner that does not answer (yet): FLASH stays as the intended path has
// it only for a file that could be sent.
struct FileCase {
  const char* name;
  const char* engine;  // nullptr: no file
  bool flash;
};
class UnansweringTest : public OperatorTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(UnansweringTest, ScannerGetsFlashOnlyForAFileThatCouldBeSent) {
  const FileCase& c = GetParam();
  if (c.engine) {
    ASSERT_TRUE(PackageWriter().Block("appl", PatternBytes(100, 1)).Engine(c.engine).WriteTo(folder.File("fw.kvx")));
  }
  WriteSettings("fw.kvx", "KD6415");
  Make();  // no scanner on USB: a serial port with nothing behind it
  ASSERT_TRUE(Start("ZRVuzaradUZ"));
  EXPECT_EQ(Pane(), kNotConnected);
  EXPECT_EQ(Flash(), c.flash);
  EXPECT_STREQ(Job().settings.hardwareName, "KD6415");  // the saved product, not the list's entry
}

INSTANTIATE_TEST_SUITE_P(Files, UnansweringTest,
                         ::testing::Values(FileCase{"SuitablePackage", "KD6415", true},
                                           FileCase{"AnotherProducts", "KD5310", false},
                                           FileCase{"NoFile", nullptr, false}),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// A click meant for STOP that lands just after the job ended by itself.
TEST_F(OperatorTest, FlashClickedAsAJobEndsStartsNoNewJobAndTheOutcomeStays) {
  WriteFirmware();
  cfg.silentAt = "frame:2";  // the job fails while sending: FLASH stays enabled
  cfg.command.exitGraceMs = 600000;  // and the loader does not restart meanwhile
  Connect();
  Make();
  ASSERT_TRUE(Start("ZRVuzaradUZ"));
  ASSERT_TRUE(FlashAndFinish());
  const std::string outcome = Pane();
  ASSERT_TRUE(Has(outcome, "Over time!")) << outcome;
  ASSERT_TRUE(Flash());

  window.Click(ControlId::Flash);
  EXPECT_FALSE(JobRuns());
  EXPECT_EQ(Pane(), outcome);

  Pass(1000);
  window.Click(ControlId::Flash);  // a deliberate press a second later
  EXPECT_TRUE(JobRuns()) << Pane();
}

// Closing while the scanner writes its flash neither asks nor stops: the
// window says so and closes when the writing is over.
struct CloseCase {
  const char* name;
  int blocks;
  bool stopsTheRest;  // the blocks after the written one are not sent
};
class CloseDuringFlashTest : public OperatorTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseDuringFlashTest, WaitsForTheWritingAndThenCloses) {
  const CloseCase& c = GetParam();
  WriteFirmware("KD6415", c.blocks);
  cfg.expectedBlocks = c.blocks;
  cfg.command.finalWaitMs = 4000;  // '*' while the block goes into the flash
  Connect();
  Make();
  ASSERT_TRUE(Start("ZRVuzaradUZ"));
  window.Click(ControlId::Flash);
  ASSERT_TRUE(RunUntil([&] { return WritingFlash(Job()); }));
  // Past the writing of a block that others follow, the worker waits for the
  // window to act on its ticks.
  Hold([this](CkVEXUgd& up) {
    return up.stage.load() == Finished && Job().currentBlock.load() + 1 < Job().blockCount && !window.IsClosed();
  });
  EXPECT_FALSE(window.RequestClose());
  EXPECT_FALSE(window.RequestClose());  // a second request says nothing new
  EXPECT_TRUE(window.Questions().empty());
  EXPECT_FALSE(window.IsClosed());
  EXPECT_TRUE(window.IsBusy());
  const std::string pane = Pane();
  EXPECT_TRUE(Has(pane, "The scanner is writing the flash now, which must not be interrupted")) << pane;
  EXPECT_EQ(Has(pane, kCloseStopsTheRest), c.stopsTheRest) << pane;
  EXPECT_EQ(pane.find("must not be interrupted"), pane.rfind("must not be interrupted"));

  ASSERT_TRUE(RunUntil([] { return false; }));  // until the window closes
  EXPECT_TRUE(window.IsClosed());
  // The block being written went in whole; none after it was begun.
  ASSERT_EQ(scanner->Blocks().size(), 1u);
  EXPECT_EQ(scanner->Blocks()[0].data, PatternBytes(30000, 3));
  EXPECT_FALSE(JobRuns());
  EXPECT_EQ(Has(Pane(), "==== Download completed successfully ===="), !c.stopsTheRest) << Pane();
}

INSTANTIATE_TEST_SUITE_P(Blocks, CloseDuringFlashTest,
                         ::testing::Values(CloseCase{"LastBlock", 1, false}, CloseCase{"FirstOfTwo", 2, true}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// A scanner left in one of its loaders by STOP, found again after the program
// was started anew: said in words, and one FLASH finishes the upgrade with
// that loader's protocol and the product the settings kept.
struct LoaderCase {
  const char* name;
  sim::LoaderKind loader;
  const char* product;
  bool usbCom;
  UpgradePhase stopIn;  // STOP once the job has reached it
  const char* loaderName;
};
class LeftInLoaderTest : public OperatorTest, public ::testing::WithParamInterface<LoaderCase> {};

TEST_P(LeftInLoaderTest, IsFoundAfterARestartAndOneFlashFinishesTheUpgrade) {
  const LoaderCase& c = GetParam();
  ASSERT_TRUE(sim::WriteStandInLoaders(folder.path()));
  cfg = sim::ScannerConfig{};
  cfg.loader = c.loader;
  cfg.usbComPort = c.usbCom;
  cfg.newVersion = "3.07.001";
  WriteFirmware(c.product);
  Connect();
  Make();
  ASSERT_TRUE(Start("ZRVuzaradUZ"));
  ASSERT_TRUE(Flash()) << Pane();

  // STOP once the job has reached the phase (and sent some data in it).
  Hold([&](CkVEXUgd& up) {
    if (up.phase.load() != static_cast<int>(c.stopIn)) return false;
    return c.stopIn != UpgradePhase::Sending || up.sentBytes.load() > 0;
  });
  window.Click(ControlId::Flash);
  ASSERT_TRUE(RunUntil([&] { return held.load(); }));
  window.Click(ControlId::Flash);
  Release();
  ASSERT_FALSE(JobRuns());
  EXPECT_TRUE(Has(Pane(), kStoppedInLoaderAdvice)) << Pane();
  window.SetEvents(nullptr);
  dialog.reset();  // the program ends...
  clock.SleepMs(3000);

  Make();  // ...and is started again
  ASSERT_TRUE(Start("ZRVuzaradUZ"));
  char found[512];
  std::snprintf(found, sizeof found, kLoaderFoundFormat, c.loaderName, c.product);
  EXPECT_TRUE(Has(Pane(), found)) << Pane();
  EXPECT_STREQ(Job().settings.hardwareName, c.product);
  EXPECT_EQ(Job().deviceIdentified, 0);
  ASSERT_TRUE(Flash());

  ASSERT_TRUE(FlashAndFinish());
  EXPECT_EQ(Job().result.load(), Success) << Pane();
  ASSERT_EQ(scanner->Blocks().size(), 1u) << scanner->State();
  const std::vector<uint8_t> sent = PatternBytes(30000, 3);
  const std::vector<uint8_t> got = scanner->Blocks()[0].data;
  ASSERT_GE(got.size(), sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
  EXPECT_TRUE(Has(Pane(), "Now firmware version: \t3.07.001")) << Pane();
}

INSTANTIATE_TEST_SUITE_P(
    Loaders, LeftInLoaderTest,
    ::testing::Values(
        LoaderCase{"ClassicBootRom", sim::LoaderKind::Classic, "KD5310", false, UpgradePhase::ProxyLoader,
                   kClassicRomName},
        LoaderCase{"TextCommandLoader", sim::LoaderKind::Command, "KD6415", true, UpgradePhase::Sending,
                   kCommandLoaderName},
        LoaderCase{"UsbV1Loader", sim::LoaderKind::UsbV1, "KD6452", true, UpgradePhase::Sending, kUsbV1LoaderName}),
    [](const ::testing::TestParamInfo<LoaderCase>& info) { return std::string(info.param.name); });

// Once the classic proxy loader runs, STOP leaves it waiting for data: only
// switching the scanner off and on helps, and the window says so. Plugged in
// again it starts its old firmware, is identified, and FLASH upgrades it.
TEST_F(OperatorTest, StopAfterTheProxyLoaderStartedAsksForAPowerCycle) {
  ASSERT_TRUE(sim::WriteStandInLoaders(folder.path()));
  cfg = sim::ScannerConfig{};
  cfg.loader = sim::LoaderKind::Classic;
  cfg.newVersion = "3.07.001";
  WriteFirmware("KD5310");
  Connect();
  Make();
  ASSERT_TRUE(Start("ZRVuzaradUZ"));
  Hold([](CkVEXUgd& up) { return up.sentBytes.load() > 0; });
  window.Click(ControlId::Flash);
  ASSERT_TRUE(RunUntil([&] { return held.load(); }));
  window.Click(ControlId::Flash);
  Release();
  EXPECT_TRUE(Has(Pane(), kStoppedPowerCycleAdvice)) << Pane();
  // Started anew, the window finds a port that opens but where nothing
  // answers (the loader waits for the rest of a big frame), and says that
  // switching the scanner off and on helps.
  window.SetEvents(nullptr);
  dialog.reset();
  Make();
  ASSERT_TRUE(Start("ZRVuzaradUZ"));
  EXPECT_TRUE(Has(Pane(), kPortSilentAdvice)) << Pane();

  Unplug();
  Pass(600);
  PlugIn();
  Pass(600);
  EXPECT_EQ(Pane(), kSearching + kFound + kReady);
  ASSERT_TRUE(FlashAndFinish());
  EXPECT_EQ(Job().result.load(), Success) << Pane();
  EXPECT_EQ(scanner->Blocks().size(), 1u);
}

}  // namespace
}  // namespace tolvar
