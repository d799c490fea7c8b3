#pragma once
// The state of the one upgrade job of the process, shared by the main
// dialog, the worker, the monitor, identification and the readiness check.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "job/progress_line.h"
#include "job/run_events.h"
#include "link/open_failure.h"
#include "discovery/identification.h"
#include "discovery/loader_probe.h"
#include "package/package.h"
#include "platform/inhibitor_lock.h"
#include "protocols/upgrade_result.h"
#include "settings/settings_record.h"
#include "window/main_view.h"

namespace tolvar {

class CkVEXUgd;
class Window;
struct WorkerContext;

// Exit code of a silent run; the program returns it when it ends.
extern std::atomic<int> silentExitCode;

// The codes a silent run ends with.
enum class ExitCode : int {
  NoScanner = 101,         // no scanner on USB in a mode that can be upgraded
  PortFailed = 102,        // the port cannot be opened, keeps sending, or none is listed
  RequestRefused = 103,    // the scanner refused the upgrade request
  NotReady = 104,          // the upgrade could not start (file, device)
  Stopped = 210,           // STOP
  BlockFailed = 211,       // a block failed
  NotBack = 220,           // upgraded, but the scanner never came back on USB
  NoIdentification = 221,  // upgraded and back, but it gave no identification
  Upgraded = 300,
};
constexpr int ToInt(ExitCode code) { return static_cast<int>(code); }

// Which part of a plain firmware file is written (a package says it itself).
enum class ProgramChoice : int {
  Kernel = 1,
  Application = 2,
};

constexpr int kMaxBlocks = 4;  // a package's entries
constexpr int kMonitorTimerId = 500;
constexpr int kMonitorPeriodMs = 10;
constexpr int kWorkerDone = 100;

static_assert(sizeof(PackageTrailer::entries) / sizeof(PackageEntry) == kMaxBlocks);

struct UpgradeJob {
  UpgradeJob();
  ~UpgradeJob();
  UpgradeJob(const UpgradeJob&) = delete;
  UpgradeJob& operator=(const UpgradeJob&) = delete;

  uint32_t workerThreadId = 0;
  std::shared_ptr<WorkerContext> workerThread;  // the running (or last) worker; empty when none
  std::atomic<uint32_t> timerId{0};
  std::atomic<int> workerRunning{0};
  std::atomic<CkVEXUgd*> upgrader{nullptr};
  int blockCount = 0;
  std::atomic<int> currentBlock{-1};
  std::atomic<int> result{ParamError};
  std::atomic<int> finishedBlock{-1};  // the block whose result `result` holds
  ProgramChoice programChoice = ProgramChoice::Application;
  LoaderFamily loaderFamily = LoaderFamily::ClassicKD5310;
  int dotCount = -1;
  int monitorState = 0;
  int discoveredPort = 0;
  int silent = 0;
  // A check of a silent run (--check): it stops before FLASH, keeps the
  // settings file as it is and ends at once.
  bool dryRun = false;
  // Where a silent run writes its log: standard output, or standard error
  // when standard output carries JSON.
  std::FILE* silentLog = stdout;
  SettingsRecord settings{};
  int bulkToSerial = 0;
  PackageTrailer trailer{};
  int fileMismatch = 0;
  std::string tempRoot;
  int deviceIdentified = 0;
  int settingsChanged = 0;
  // What the last identification saw: the USB mode scan's result, and
  // whether the port opened but nothing answered on it.
  int usbModeSeen = -1;
  bool portAnsweredNothing = false;
  // The scanner did not identify itself but answered as one of its loaders
  // (an upgrade of it was interrupted); None otherwise.
  LoaderKind loaderFound = LoaderKind::None;
  // The window is closing (or has closed): no job starts any more.
  std::atomic<bool> closing{false};
  // What reading the chosen file gave (1 a sound package); a package that
  // did not read cleanly is never sent.
  int packageResult = 0;
  // Why the port of the job's failed block did not open, as its upgrader's
  // channel said; shown beside the outcome. Guarded by publishMutex.
  OpenFailure openFailure;
  // The job's failed block ended because the scanner went away (unplugged).
  std::atomic<bool> scannerGone{false};
  // The scanner took the job's upgrade request: it left its application.
  std::atomic<bool> requestTaken{false};

  // The main window the job reports to.
  Window* window = nullptr;
  MainView View() { return MainView(*window); }
  // What happens in the run. The window (while `window` is set) and, in a
  // silent run, the standard output and the progress line read it from the
  // start; others subscribe.
  RunEvents events;
  // A silent run's progress on a terminal's standard error.
  ProgressLine progress;
  // When the running (or last) job started, on the process clock.
  int64_t startedMs = 0;
  // What the monitor showed last of the job (UI thread only).
  Progress shownProgress;
  int64_t blockTotals[kMaxBlocks] = {};
  std::string outcomeText;
  // Held from StartUpgrade until the job has ended: the machine stays awake.
  InhibitorLock sleepLock;

  // Workers that were stopped but had not ended yet; joined later, so that
  // nothing they use goes away while they run.
  std::vector<std::shared_ptr<WorkerContext>> retiredWorkers;
  // Taken by a worker to publish into the fields above and by StopUpgrade to
  // retire it, so that a retired worker never overwrites a newer job's state.
  std::mutex publishMutex;
};

// Joins every worker of the job (after asking each to stop); used when the
// dialog ends.
void FinishWorkers(UpgradeJob& job);

}  // namespace tolvar
