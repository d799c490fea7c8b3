#pragma once
// The program's dialog on the Qt window against an in-process virtual
// scanner, in virtual time: the UI thread is the test's own; the start-up
// checks and the worker run on their threads as in the program. The worker
// can be held at a chosen point of the block transfer.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/window/qt_window.h"
#include "dialog/main_dialog.h"
#include "window/main_dialog_template.h"
#include "job/upgrade_job.h"
#include "job/upgrade_worker.h"
#include "platform/program_folder.h"
#include "protocols/upgrader.h"
#include "settings/settings_file.h"
#include "sim/adapters/in_process.h"
#include "sim/virtual_scanner.h"
#include "support/hooked_clock.h"
#include "support/package_writer.h"
#include "support/process_state.h"
#include "support/pty.h"
#include "support/temp_files.h"
#include "support/usb_devices_file.h"

namespace tolvar::test {

namespace detail {
inline void AnswerBox(QMessageBox::StandardButton button, std::string* text, int triesLeft) {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (box == nullptr) {
    if (triesLeft > 0) QTimer::singleShot(10, [=] { AnswerBox(button, text, triesLeft - 1); });
    return;
  }
  if (text) *text = box->text().toStdString();
  if (QAbstractButton* b = box->button(button)) b->click();
}
}  // namespace detail

// Answers the next modal box (message or question) the UI thread shows by
// pressing `button`; its text lands in `text`.
inline void AnswerNextBox(QMessageBox::StandardButton button, std::string* text) {
  QTimer::singleShot(0, [=] { detail::AnswerBox(button, text, 500); });
}

class WindowRig {
 public:
  static constexpr int kCom = 4;

  WindowRig() {
    SetProgramFolderOverride(folder.path());
    cfg.loader = sim::LoaderKind::Command;
    cfg.newVersion = "3.07.001";
  }
  ~WindowRig() {
    Release();
    if (dialog) FinishWorkers(dialog->job());
    window.SetEvents(nullptr);
    dialog.reset();
    clock.SetHook(nullptr);
    link.reset();
    SetProgramFolderOverride("");
  }
  WindowRig(const WindowRig&) = delete;
  WindowRig& operator=(const WindowRig&) = delete;

  // fw.kvx in the program's folder, for `engine`, and the settings naming it.
  bool WriteFirmware(const std::string& engine = "KD6415", const std::string& hardwareName = "KD6415") {
    std::string text = "[LAST_DEVICE]\r\nBaudrate=115200\r\nMirror=0\r\nHARDNAME=" + hardwareName +
                       "\r\nFILE=fw.kvx\r\n";
    return PackageWriter()
               .Block("appl", PatternBytes(60000, 7))
               .Engine(engine)
               .Version("3.07.001")
               .WriteTo(folder.File("fw.kvx")) &&
           SaveFileBytes(SettingsFilePath(), std::vector<uint8_t>(text.begin(), text.end()));
  }

  // The scanner, and the hook that moves its USB mode with virtual time and
  // holds the worker when asked to.
  void Connect() {
    scanner = std::make_unique<sim::VirtualScanner>(cfg);
    link = std::make_unique<sim::InProcessAdapter>(*scanner, kCom);
    usb.Follow(*scanner);
    const auto uiThread = std::this_thread::get_id();
    clock.SetHook([this, uiThread] {
      usb.Follow(*scanner);
      if (std::this_thread::get_id() != uiThread) HoldWorker();
    });
  }

  // OnInitDialog, the start-up checks and the shown window with every
  // update applied.
  bool Start(const std::string& commandLine = "ZRVuzaradUZ") {
    dialog = std::make_unique<CZRVuzaradUZDlg>(window, [this] { return chosen; });
    window.SetEvents(dialog.get());
    if (!dialog->OnInitDialog(commandLine)) return false;
    dialog->WaitForStartupChecks();
    window.Dialog()->show();
    window.Dialog()->activateWindow();
    QTest::qWait(50);
    return true;
  }

  // From now on the worker waits at `stage` (while sending, once `percent`
  // of the block has gone) until the next HoldAt, Release() or STOP.
  void HoldAt(UpgradeStage stage, int percent = 0) {
    held = false;
    holdPercent = percent;
    holdStage = stage;
  }
  void Release() { holdStage = -1; }

  UpgradeJob& Job() { return dialog->job(); }
  template <typename T>
  T* Widget(ControlId id) {
    return qobject_cast<T*>(window.Control(id));
  }

  SavedProcessValues saved;
  HookedClock clock;
  ScopedProcessClock useClock{clock};
  ScratchFolder folder;
  UsbDevicesFile usb;
  SerialCommMapFile ports{SerialCommMapFile::Line("\\Device\\com0com4", kCom, "/nonexistent/tty4")};
  sim::ScannerConfig cfg;
  std::unique_ptr<sim::VirtualScanner> scanner;
  std::unique_ptr<sim::InProcessAdapter> link;
  QtWindow window{MainDialogTemplate(), false};
  std::unique_ptr<CZRVuzaradUZDlg> dialog;
  std::optional<std::string> chosen;  // what the chooser returns
  std::atomic<int> holdStage{-1};
  std::atomic<int> holdPercent{0};
  std::atomic<bool> held{false};
  std::atomic<bool> lingerOnStop{false};  // the worker ends 300 ms after it is stopped

 private:
  void HoldWorker() {
    for (;;) {
      const int stage = holdStage.load();
      CkVEXUgd* up = dialog ? dialog->job().upgrader.load() : nullptr;
      if (up != nullptr && up->userBreak.load()) {
        // Stopped: a slow port keeps the worker a while longer than STOP waits.
        if (lingerOnStop.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return;
      }
      if (stage < 0 || up == nullptr || up->stage.load() != stage) return;
      const int64_t total = up->totalBytes.load();
      if (stage == Sending && (total == 0 || up->sentBytes.load() * 100 / total < holdPercent.load())) return;
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

}  // namespace tolvar::test
