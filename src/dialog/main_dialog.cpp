#include "dialog/main_dialog.h"

#include <cstring>

#include "dialog/identify_device.h"
#include "dialog/readiness.h"
#include "discovery/identification.h"
#include "discovery/port_discovery.h"
#include "job/monitor.h"
#include "job/upgrade_worker.h"
#include "package/package.h"
#include "platform/program_folder.h"
#include "platform/temp_folder.h"
#include "settings/settings_file.h"

namespace tolvar {

namespace {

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
}

CZRVuzaradUZDlg::~CZRVuzaradUZDlg() {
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
  if (view.Ports().empty()) {
    window_.MessageBox(kNoPortBox);
    // Without a port nothing could run: a silent caller must not read success.
    if (job_.silent) silentExitCode = ToInt(ExitCode::PortFailed);
    window_.Close();
    return false;
  }
  view.HideProductChoice();
  view.ShowProgramChoice(false);
  {
    std::lock_guard<std::mutex> lock(deferredMutex_);
    startupRunning_ = true;
  }
  startup_ = std::thread([this] { RunStartupChecks(); });
  window_.SetCaption(kWindowCaption);
  return true;
}

void CZRVuzaradUZDlg::RunStartupChecks() {
  job_.settings = SettingsRecord{};
  int loaded = LoadSettings(job_.settings);
  CopyText(job_.settings.firmwareFile, sizeof job_.settings.firmwareFile,
           ShortenToProgramFolder(job_.settings.firmwareFile));
  if (firmwareOverride_) TakeChosenFile(*firmwareOverride_);
  job_.settings.port = job_.discoveredPort;
  ProbeListedPorts(job_);
  bool identified = IdentifyDevice(job_) == 1;
  if (loaded == kSettingsDone) {
    LoadChosenFile(job_);
    SelectSavedProduct(job_);
  }
  if (!identified) {
    job_.settings.baudRate = 115200;
  } else {
    CheckReadiness(job_);
  }
  job_.View().ShowFile(job_.settings.firmwareFile);
  if (job_.dryRun) {
    window_.Close();  // a check ends here, whatever it found
  } else if (silentExitCode.load() != 0) {
    EndSilentRun(job_, silentExitCode.load());
  } else if (job_.silent && !job_.workerThread) {
    // Nothing started and nothing will: end instead of waiting for ever.
    EndSilentRun(job_, ExitCode::NotReady);
  }
  window_.PostToUi([this] { RunDeferredCommands(); });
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

void CZRVuzaradUZDlg::OnTimer(int timerId) { OnMonitorTimer(job_, static_cast<unsigned>(timerId)); }

bool CZRVuzaradUZDlg::OnCloseRequest() {
  auto running = [this] { return job_.workerThread && WorkerExitCode(job_) != kWorkerDone; };
  if (!running()) return true;
  if (!window_.Ask(kStopAndExitQuestion)) return false;
  // The job may have ended while the question was shown.
  if (running()) {
    StopUpgrade(job_);
    EnableJobControls(job_, true);
  }
  // The worker refers to the job and the window: both must outlive it.
  FinishWorkers(job_);
  return true;
}

void CZRVuzaradUZDlg::OnFlash() { PressFlash(job_); }

void CZRVuzaradUZDlg::OnInterrupt() {
  const bool running = job_.workerThread && WorkerExitCode(job_) != kWorkerDone;
  if (!running) {
    if (job_.silent && silentExitCode.load() == 0) silentExitCode = ToInt(ExitCode::Stopped);
    if (OnCloseRequest()) window_.Close();
    return;
  }
  // FLASH is greyed while the scanner writes its flash: nothing may stop that.
  if (!job_.View().FlashEnabled()) {
    ExplainInLog(job_, kWritingFlashText);
    return;
  }
  StopUpgrade(job_);
  EnableJobControls(job_, true);
  EndSilentRun(job_, ExitCode::Stopped);
}

void CZRVuzaradUZDlg::OnPortChanged() {
  job_.settings.port = PortNumberFromName(job_.View().SelectedPort());
  if (IdentifyDevice(job_) == 1) CheckReadiness(job_);
  job_.View().ShowFile(job_.settings.firmwareFile);
}

void CZRVuzaradUZDlg::OnBrowse() {
  AppendLog(job_, "", false);
  std::optional<std::string> chosen;
  if (chooser_) chosen = chooser_();
  if (chosen) TakeChosenFile(*chosen);
  job_.View().ShowFile(job_.settings.firmwareFile);
  CheckReadiness(job_);
}

void CZRVuzaradUZDlg::UseFirmwareFile(const std::string& path) { firmwareOverride_ = path; }

bool CZRVuzaradUZDlg::TakeChosenFile(const std::string& path) {
  std::memset(job_.settings.firmwareFile, 0, 256);
  if (path.size() >= 256) {
    window_.MessageBox(kPathTooLongBox);
    return false;
  }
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
