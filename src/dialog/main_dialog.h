#pragma once
// The main dialog's logic: start-up checks, FLASH/STOP, port, file and
// product changes, the monitor timer. It owns the process's upgrade job and
// talks to its window only through the window interface.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dialog/device_watch.h"
#include "dialog/dialog_automation.h"
#include "job/upgrade_job.h"
#include "window/main_window_texts.h"
#include "window/window.h"

namespace tolvar {

// Replaces `path` by its file name when the file lies directly in the
// program's folder; otherwise leaves it as it is.
std::string ShortenToProgramFolder(const std::string& path);

class CZRVuzaradUZDlg : public WindowEvents {
 public:
  // Asks the operator for a firmware file; nothing when cancelled.
  using FileChooser = std::function<std::optional<std::string>()>;

  explicit CZRVuzaradUZDlg(Window& window, FileChooser chooser = {});
  ~CZRVuzaradUZDlg() override;
  CZRVuzaradUZDlg(const CZRVuzaradUZDlg&) = delete;
  CZRVuzaradUZDlg& operator=(const CZRVuzaradUZDlg&) = delete;

  // False when the dialog closed itself (a silent run without any scanner
  // port). Without a port the window waits for a scanner to be plugged in.
  bool OnInitDialog(const std::string& commandLine);
  // Before OnInitDialog: this run uses `path` as if the operator had chosen
  // it with " >>> " (the settings' file is replaced once they are read).
  void UseFirmwareFile(const std::string& path);

  void OnCommand(ControlId id) override;
  void OnTimer(int timerId) override;
  // Closing while a job runs asks first; when the operator agrees the job
  // is stopped and every worker has ended before this returns true. While
  // the scanner writes its flash nothing is asked: the window says so and
  // closes by itself when the writing is over.
  bool OnCloseRequest() override;

  void OnFlash();
  // Ctrl-C or SIGTERM: stops a job as STOP would (a silent run then ends
  // with 210), but never while the scanner writes its flash; without a job,
  // asks to close as the close box does.
  void OnInterrupt();
  void OnPortChanged();
  // Empties the log pane, asks the chooser for a file and takes it.
  void OnBrowse();
  void OnProductChanged();

  UpgradeJob& job() { return job_; }
  // The automation object linked to this dialog, or null; set and cleared by
  // that object, told by the destructor.
  DialogAutomation* autoProxy = nullptr;
  // Waits until the start-up checks have ended (for tests and shutdown).
  void WaitForStartupChecks();

 private:
  // Runs `checks` on the check thread; operator commands wait for them.
  void StartChecks(std::function<void()> checks);
  void RunStartupChecks();
  // Identifies the scanner on the selected port and checks the file again.
  void IdentifyAgain();
  // The window closes: no job may start after this.
  void AgreeToClose();
  // A close asked for while the flash was written, once the writing is over.
  void CloseAfterFlash();
  // Follows plugging and unplugging (the watch timer).
  void OnWatch();
  void RunDeferredCommands();

  // Takes a file the operator (or the command line) chose; false when its
  // path is too long to keep (the field is then empty).
  bool TakeChosenFile(const std::string& path);

  Window& window_;
  FileChooser chooser_;
  std::optional<std::string> firmwareOverride_;
  UpgradeJob job_;
  std::thread startup_;
  // Operator commands that arrive while the start-up checks still talk to
  // the device wait for them, so that one identification runs at a time.
  std::mutex deferredMutex_;
  bool startupRunning_ = false;
  std::vector<ControlId> deferred_;

  // UI thread only.
  bool startupDone_ = false;      // the start-up checks have run (a port was there)
  PlugState plugs_;               // what the watch saw last
  bool closeAfterFlash_ = false;  // the operator asked to close while the flash was written
  int64_t jobEndedMs_ = -1;       // when the last job ended by itself
};

}  // namespace tolvar
