#pragma once
// The main dialog's logic on a headless window in virtual time, and the same
// against an in-process scanner: the fixtures of the dialog's tests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dialog/main_dialog.h"
#include "window/main_dialog_template.h"
#include "job/upgrade_job.h"
#include "job/upgrade_worker.h"
#include "platform/program_folder.h"
#include "settings/settings_file.h"
#include "sim/adapters/in_process.h"
#include "sim/virtual_scanner.h"
#include "support/hooked_clock.h"
#include "support/package_writer.h"
#include "support/process_state.h"
#include "support/pty.h"
#include "support/temp_files.h"
#include "support/usb_devices_file.h"
#include "window/headless_window.h"

namespace tolvar::test {

constexpr int kCom = 4;
const char kNoDriver[] = "Do not find USB COM driver. Please install the Tolvar Mobile Scanner COM Driver First.";
const char kTooLong[] = "File path and name over Length(>256bytes)!\r\n";
const std::string kFound = "connected with device.\r\n";
const std::string kReady = "\r\n Click the <<FLASH>> button to start the upgrade process.\r\n";
const std::string kLoadFile = "@ >>>: Load firmware file!\r\n";
const std::string kNotConnected = "Scanner is not connected.\r\n";
const std::string kSearching = "\r\n\r\nSearching for device.....";

class DialogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    clock.SetHook(nullptr);
    dialog.reset();
  }

  // Without a chooser of its own, the dialog's chooser returns `chosen`.
  CZRVuzaradUZDlg& Make(CZRVuzaradUZDlg::FileChooser chooser = {}) {
    if (!chooser) chooser = [this] { return chosen; };
    dialog = std::make_unique<CZRVuzaradUZDlg>(window, std::move(chooser));
    window.SetEvents(dialog.get());
    return *dialog;
  }
  UpgradeJob& Job() { return dialog->job(); }
  // Start-up and its checks, with the deferred commands run after them.
  bool Start(const std::string& commandLine) {
    bool shown = dialog->OnInitDialog(commandLine);
    dialog->WaitForStartupChecks();
    window.RunOnce();
    return shown;
  }
  void WriteSettings(const std::string& file, const std::string& hardwareName = "KD6415") {
    std::string text = "[LAST_DEVICE]\r\nBaudrate=115200\r\nMirror=0\r\nHARDNAME=" + hardwareName +
                       "\r\nFILE=" + file + "\r\n";
    ASSERT_TRUE(test::SaveFileBytes(SettingsFilePath(), std::vector<uint8_t>(text.begin(), text.end())));
  }
  void SetFile(const std::string& path) {
    std::memset(Job().settings.firmwareFile, 0, sizeof Job().settings.firmwareFile);
    path.copy(Job().settings.firmwareFile, sizeof Job().settings.firmwareFile - 1);
  }
  std::string Pane() { return window.GetText(ControlId::LogPane); }
  void Browse(const std::string& path) {
    chosen = path;
    dialog->OnBrowse();
  }

  test::SavedProcessValues saved;
  test::HookedClock clock;
  ScopedProcessClock useClock{clock};
  test::ProgramFolder folder;
  test::UsbDevicesFile usb;
  // The scanner's virtual COM port; nothing real behind the path.
  test::SerialCommMapFile ports{test::SerialCommMapFile::Line("\\Device\\com0com4", kCom, "/nonexistent/tty4")};
  HeadlessWindow window{MainDialogTemplate()};
  std::unique_ptr<CZRVuzaradUZDlg> dialog;
  std::optional<std::string> chosen;
};

// Start-up checks against an in-process scanner that shows the USB COM mode.
class StartupTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    cfg.loader = sim::LoaderKind::Command;
    cfg.newVersion = "3.07.001";
  }
  void Connect() {
    link.reset();  // one adapter at a time stands behind the port
    scanner = std::make_unique<sim::VirtualScanner>(cfg);
    link = std::make_unique<sim::InProcessAdapter>(*scanner, kCom);
    usb.Follow(*scanner);
    clock.SetHook([this] { usb.Follow(*scanner); });
  }
  void TearDown() override {
    clock.SetHook(nullptr);
    if (dialog) FinishWorkers(Job());
    link.reset();
    DialogTest::TearDown();
  }
  // The UI thread's loop until the window closes; virtual time moves here
  // only while no worker runs (the worker moves it otherwise).
  void RunUntilClosed() { ASSERT_TRUE(RunUntil([] { return false; })); }
  // The same until `done` holds (checked on this thread between passes) or
  // the window closes; false after two minutes of real time.
  bool RunUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (window.RunOnce() && !done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      bool busy = Job().workerThread && WorkerExitCode(Job()) != kWorkerDone;
      if (busy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        clock.SleepMs(1);
      }
    }
    return true;
  }
  // Lets `ms` of virtual time pass on the UI thread, its timers included.
  void Pass(int ms) {
    for (int i = 0; i < ms; i += 10) {
      clock.SleepMs(10);
      window.RunOnce();
    }
    dialog->WaitForStartupChecks();
    window.RunOnce();
  }
  // The package fw.kvx for `engine` in the program's folder, and the settings naming it.
  void WriteFirmware(const std::string& engine = "KD6415", int blocks = 1, int bytes = 30000) {
    PackageWriter writer;
    for (int i = 0; i < blocks; ++i) writer.Block(i == 0 ? "appl" : "kern", PatternBytes(bytes, 3 + i));
    ASSERT_TRUE(writer.Engine(engine).Version("3.07.001").WriteTo(folder.File("fw.kvx")));
    WriteSettings("fw.kvx", engine);
  }

  sim::ScannerConfig cfg;
  std::unique_ptr<sim::VirtualScanner> scanner;
  std::unique_ptr<sim::InProcessAdapter> link;
};

}  // namespace tolvar::test
