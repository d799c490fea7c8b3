#include "dialog/main_dialog.h"

#include <cstring>

#include "dialog/identify_device.h"
#include "dialog/loader_recovery.h"
#include "dialog/readiness.h"
#include "discovery/identification.h"
#include "discovery/port_discovery.h"
#include "job/advice.h"
#include "job/monitor.h"
#include "job/upgrade_worker.h"
#include "package/package.h"
#include "platform/clock.h"
#include "platform/program_folder.h"
#include "platform/temp_folder.h"
#include "protocols/upgrader.h"
#include "settings/settings_file.h"

namespace tolvar {

namespace {

constexpr int kWatchTimerId = 501;
constexpr int kWatchPeriodMs = 500;
// A FLASH click this soon after a job ended by itself was meant for STOP.
constexpr int kLateStopClickMs = 1000;

void CopyText(char* destination, size_t capacity, const std::string& text) {
  std::memset(destination, 0, capacity);
  text.copy(destination, capacity - 1);
}

}  // namespace

std::string ShortenToProgramFolder(const std::string& path) {
  // The folder that bare names resolve in (FirmwareFilePath), so that the
  // two always agree.
  std::string folder = ExecutableFolder();
  if (folder == "/") folder.clear();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash != folder.size()) return path;
  if (path.compare(0, slash, folder) != 0) return path;
  return path.substr(slash + 1);
}

CZRVuzaradUZDlg::CZRVuzaradUZDlg(Window& window, FileChooser chooser)
    : window_(window), chooser_(std::move(chooser)) {
  job_.window = &window_;
  job_.events.Subscribe(AdviceReader(job_));
}

CZRVuzaradUZDlg::~CZRVuzaradUZDlg() {
  window_.StopTimer(kWatchTimerId);
  WaitForStartupChecks();
  FinishWorkers(job_);
  if (job_.settingsChanged && !job_.dryRun) SaveSettings(job_.settings);
  if (autoProxy) autoProxy->ForgetDialog();
  RemoveExtractedFiles(job_.tempRoot, job_.trailer);
  RemoveTempRoot();
}

bool CZRVuzaradUZDlg::OnInitDialog(const std::string& commandLine) {
  if (commandLine.find("-silent") != std::string::npos) job_.silent = 1;
  MainView view = job_.View();
  view.CheckApplication();
  view.ShowBulkToSerial(job_.settings.port != 0);
  std::vector<std::string> ports;
  ListSerialPorts(job_.discoveredPort, ports);
  for (const std::string& port : ports) view.AddPort(port);
  if (view.Ports().empty() && job_.silent) {
    window_.MessageBox(kNoPortBox);
    // Without a port nothing could run: a silent caller must not read success.
    silentExitCode = ToInt(ExitCode::PortFailed);
    window_.Close();
    return false;
  }
  view.HideProductChoice();
  view.ShowProgramChoice(false);
  window_.SetCaption(kWindowCaption);
  if (view.Ports().empty()) {
    // No scanner is plugged in yet: the window waits for one.
    window_.MessageBox(kNoPortBox, kNoPortAdvice);
    view.EnableFlash(false);
    Advise(job_, kNoPortAdvice);
  } else {
    startupDone_ = true;
    StartChecks([this] { RunStartupChecks(); });
  }
  if (!job_.silent) {
    plugs_ = LookAtPlugs();
    window_.StartTimer(kWatchTimerId, kWatchPeriodMs);
  }
  return true;
}

void CZRVuzaradUZDlg::StartChecks(std::function<void()> checks) {
  WaitForStartupChecks();  // the last ones have ended: they posted their end
  {
    std::lock_guard<std::mutex> lock(deferredMutex_);
    startupRunning_ = true;
  }
  startup_ = std::thread([this, checks = std::move(checks)] {
    checks();
    window_.PostToUi([this] { RunDeferredCommands(); });
  });
}

void CZRVuzaradUZDlg::RunStartupChecks() {
  job_.settings = SettingsRecord{};
  int loaded = LoadSettings(job_.settings);
  const std::string saved = job_.settings.hardwareName;
  CopyText(job_.settings.firmwareFile, sizeof job_.settings.firmwareFile,
           ShortenToProgramFolder(job_.settings.firmwareFile));
  // A file asked for that cannot be taken is never replaced by the settings' one.
  if (firmwareOverride_ && !TakeChosenFile(*firmwareOverride_)) std::memset(job_.settings.firmwareFile, 0, 256);
  job_.settings.port = job_.discoveredPort;
  ProbeListedPorts(job_);
  bool identified = IdentifyDevice(job_) == 1;
  if (loaded == kSettingsDone) {
    LoadChosenFile(job_);
    SelectSavedProduct(job_);
  }
  if (!identified) {
    job_.settings.baudRate = 115200;
    // The window only: a silent run keeps to what it always did.
    if (!job_.silent && !job_.closing.load()) AfterUnidentified(job_, saved);
  } else {
    CheckReadiness(job_);
  }
  job_.View().ShowFile(job_.settings.firmwareFile);
  if (job_.closing.load()) {
    // The operator closed the window meanwhile: nothing more to end.
  } else if (job_.dryRun) {
    window_.Close();  // a check ends here, whatever it found
  } else if (silentExitCode.load() != 0) {
    EndSilentRun(job_, silentExitCode.load());
  } else if (job_.silent && !job_.workerThread) {
    // Nothing started and nothing will: end instead of waiting for ever.
    EndSilentRun(job_, ExitCode::NotReady);
  }
}

void CZRVuzaradUZDlg::IdentifyAgain() {
  const std::string saved = job_.settings.hardwareName;
  job_.settings.port = PortNumberFromName(job_.View().SelectedPort());
  if (IdentifyDevice(job_) == 1) {
    CheckReadiness(job_);
  } else if (!job_.silent) {
    AfterUnidentified(job_, saved);
  }
  job_.View().ShowFile(job_.settings.firmwareFile);
}

void CZRVuzaradUZDlg::RunDeferredCommands() {
  std::vector<ControlId> commands;
  {
    std::lock_guard<std::mutex> lock(deferredMutex_);
    startupRunning_ = false;
    commands.swap(deferred_);
  }
  for (ControlId id : commands) OnCommand(id);
}

void CZRVuzaradUZDlg::WaitForStartupChecks() {
  if (startup_.joinable()) startup_.join();
}

void CZRVuzaradUZDlg::OnCommand(ControlId id) {
  const MainCommand command = MainView::CommandOf(id);
  if (command == MainCommand::PortChanged || command == MainCommand::Browse ||
      command == MainCommand::ProductChanged || command == MainCommand::Flash) {
    std::lock_guard<std::mutex> lock(deferredMutex_);
    if (startupRunning_) {
      // FLASH is not replayed: the checks decide whether it may be pressed,
      // and a job must not read the job state while they still write it.
      if (command != MainCommand::Flash) deferred_.push_back(id);
      return;
    }
  }
  switch (command) {
    case MainCommand::Flash:
      OnFlash();
      break;
    case MainCommand::PortChanged:
      OnPortChanged();
      break;
    case MainCommand::Browse:
      OnBrowse();
      break;
    case MainCommand::ProductChanged:
      OnProductChanged();
      break;
    case MainCommand::Exit:
      if (OnCloseRequest()) window_.Close();
      break;
    case MainCommand::BulkToSerial:
      SetBulkToSerial(job_, 1 - job_.bulkToSerial);
      break;
    case MainCommand::Application:
      job_.programChoice = ProgramChoice::Application;
      break;
    case MainCommand::Kernel:
      job_.programChoice = ProgramChoice::Kernel;
      break;
    case MainCommand::None:
      break;
  }
}

void CZRVuzaradUZDlg::OnTimer(int timerId) {
  if (timerId == kWatchTimerId) {
    OnWatch();
    return;
  }
  const bool wasRunning = job_.workerRunning.load() != 0;
  OnMonitorTimer(job_, static_cast<unsigned>(timerId));
  if (wasRunning && job_.workerRunning.load() == 0) {
    jobEndedMs_ = NowMs();
    plugs_ = LookAtPlugs();  // the scanner's restart is no plugging
  }
  if (closeAfterFlash_) CloseAfterFlash();
}

bool CZRVuzaradUZDlg::OnCloseRequest() {
  if (!WorkerAlive(job_)) {
    AgreeToClose();
    return true;
  }
  if (WritingFlash(job_)) {
    // Stopping now could leave a scanner that never starts again.
    if (!closeAfterFlash_) Advise(job_, CloseAfterFlashNotice(job_));
    closeAfterFlash_ = true;
    return false;
  }
  if (!window_.Ask(kStopAndExitQuestion)) return false;
  AgreeToClose();
  // The job may have ended while the question was shown.
  if (WorkerAlive(job_)) {
    StopUpgrade(job_);
    EnableJobControls(job_, true);
  }
  // The worker refers to the job and the window: both must outlive it.
  FinishWorkers(job_);
  return true;
}

void CZRVuzaradUZDlg::CloseAfterFlash() {
  if (WritingFlash(job_)) return;
  const bool running = WorkerAlive(job_);
  // After the last block the job ends by itself in a moment: its outcome and
  // the scanner's restart are worth the wait.
  if (running && job_.currentBlock.load() + 1 >= job_.blockCount) return;
  closeAfterFlash_ = false;
  AgreeToClose();
  if (running) {
    StopUpgrade(job_);
    EnableJobControls(job_, true);
  }
  FinishWorkers(job_);
  window_.Close();
}

void CZRVuzaradUZDlg::OnInterrupt() {
  const bool running = WorkerAlive(job_);
  if (!running) {
    if (OnCloseRequest()) window_.Close();
    return;
  }
  // Nothing may stop the scanner while it writes its flash.
  if (WritingFlash(job_)) {
    ExplainInLog(job_, kWritingFlashText);
    return;
  }
  StopUpgrade(job_);
  EnableJobControls(job_, true);
  EndSilentRun(job_, ExitCode::Stopped);
}

void CZRVuzaradUZDlg::OnWatch() {
  if (job_.closing.load() || closeAfterFlash_) return;
  {
    std::lock_guard<std::mutex> lock(deferredMutex_);
    if (startupRunning_) return;
  }
  // A job owns the port; its scanner restarts and changes its USB mode.
  if (job_.timerId.load() != 0 || WorkerAlive(job_)) return;
  PlugState now = LookAtPlugs();
  if (now == plugs_) return;
  const PlugState before = std::move(plugs_);
  plugs_ = std::move(now);
  MainView view = job_.View();
  if (plugs_.ports != before.ports) view.SetPorts(plugs_.ports);
  if (plugs_.ports.empty()) {
    // Nothing shows a scanner that has gone.
    view.SetDeviceInfo("");
    view.ShowDeviceInfo(false);
    job_.deviceIdentified = 0;
    view.EnableFlash(false);
    if (!before.ports.empty()) Advise(job_, kScannerGoneAdvice);
    return;
  }
  // A scanner came, or came back (or another one), or changed its USB mode.
  job_.discoveredPort = PortNumberFromName(plugs_.ports[0]);
  if (!startupDone_) {
    startupDone_ = true;
    StartChecks([this] { RunStartupChecks(); });
    return;
  }
  view.SelectPort(0);
  StartChecks([this] { IdentifyAgain(); });
}

void CZRVuzaradUZDlg::AgreeToClose() {
  job_.closing = true;
  // A silent run closed before its job has ended (during the start-up
  // checks, say) did not upgrade anything: its caller must not read success.
  if (job_.silent && silentExitCode.load() == 0) silentExitCode = ToInt(ExitCode::Stopped);
}

void CZRVuzaradUZDlg::OnFlash() {
  // The job ended by itself just before this click, which was meant for
  // STOP: it must not start another job over the outcome.
  if (job_.workerRunning.load() == 0 && jobEndedMs_ >= 0 && ElapsedMs(NowMs(), jobEndedMs_) < kLateStopClickMs) {
    return;
  }
  PressFlash(job_);
}

void CZRVuzaradUZDlg::OnPortChanged() { IdentifyAgain(); }

void CZRVuzaradUZDlg::OnBrowse() {
  AppendLog(job_, "", false);
  std::optional<std::string> chosen;
  if (chooser_) chosen = chooser_();
  if (chosen) TakeChosenFile(*chosen);
  job_.View().ShowFile(job_.settings.firmwareFile);
  CheckReadiness(job_);
  job_.View().ShowFile(job_.settings.firmwareFile);  // the check drops a file it cannot read
}

void CZRVuzaradUZDlg::UseFirmwareFile(const std::string& path) { firmwareOverride_ = path; }

bool CZRVuzaradUZDlg::TakeChosenFile(const std::string& path) {
  if (path.size() >= 256) {
    // The file chosen before stays.
    window_.MessageBox(kPathTooLongBox, kPathTooLongAdvice);
    return false;
  }
  std::memset(job_.settings.firmwareFile, 0, 256);
  CopyText(job_.settings.firmwareFile, sizeof job_.settings.firmwareFile, ShortenToProgramFolder(path));
  return true;
}

void CZRVuzaradUZDlg::OnProductChanged() {
  const std::string text = job_.View().SelectedProduct();
  std::memset(job_.settings.hardwareName, 0, sizeof job_.settings.hardwareName);
  RecognizeModel(job_.settings.hardwareName, text.c_str());
  AppendLog(job_, "", false);
  CheckReadiness(job_);
  job_.View().ShowFile(job_.settings.firmwareFile);
}

}  // namespace tolvar
