#include "job/upgrade_worker.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "discovery/identification.h"
#include "discovery/upgrade_request.h"
#include "job/monitor.h"
#include "job/worker_context.h"
#include "platform/clock.h"
#include "platform/program_folder.h"
#include "platform/temp_folder.h"
#include "protocols/proxy_loader.h"
#include "window/main_window_texts.h"

namespace tolvar {

namespace {

// A stopped worker tests its break flag at least every 100 ms; this leaves
// room for a slow close of the port.
constexpr int kStoppedWorkerLimitMs = 2000;

std::atomic<uint32_t> nextWorkerId{1};

// Writes into the shared job state unless a newer job has taken over.
template <typename F>
bool Publish(UpgradeJob& job, WorkerContext& ctx, F&& write) {
  std::lock_guard<std::mutex> lock(job.publishMutex);
  if (ctx.retired) return false;
  write();
  return true;
}

// Joins the stopped workers that have ended and lets go of them; keeps the
// ones still running. The caller holds the job's publishMutex.
void ForgetEndedWorkers(UpgradeJob& job) {
  std::vector<std::shared_ptr<WorkerContext>> keep;
  for (auto& old : job.retiredWorkers) {
    if (old->exitCode.load() == kWorkerDone && old->thread.joinable()) old->thread.join();
    if (old->thread.joinable()) keep.push_back(old);
  }
  job.retiredWorkers.swap(keep);
}

// Asks a worker to stop and lets go of it: it can no longer touch the job,
// and it is joined once it has ended (here, or when the job ends).
void RetireWorker(UpgradeJob& job) {
  std::shared_ptr<WorkerContext> ctx = std::move(job.workerThread);
  job.workerThread.reset();
  if (!ctx) return;
  ctx->RequestStop();
  {
    std::lock_guard<std::mutex> lock(job.publishMutex);
    ctx->retired = true;
    job.upgrader = nullptr;  // it belongs to the retired worker
    ForgetEndedWorkers(job);
  }
  if (ctx->thread.joinable() && ctx->thread.get_id() != std::this_thread::get_id()) {
    if (ctx->exitCode.load() == kWorkerDone) {
      ctx->thread.join();
    } else {
      std::lock_guard<std::mutex> lock(job.publishMutex);
      job.retiredWorkers.push_back(ctx);
    }
  }
}

// Gives a stopped worker up to `ms` to end (on the process clock, and never
// longer in real time), so that its own result is the one reported.
void WaitForWorker(WorkerContext& ctx, int ms) {
  const int64_t start = NowMs();
  const auto realStart = std::chrono::steady_clock::now();
  while (ctx.exitCode.load() != kWorkerDone) {
    if (ElapsedMs(NowMs(), start) >= ms) return;
    if (std::chrono::steady_clock::now() - realStart >= std::chrono::milliseconds(ms)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct BlockFile {
  std::string path;
  std::string fileType;
};

// The file and file-type text of a block, by the first four characters of
// its name; any other name is a plain binary sent from the chosen file.
BlockFile ChooseBlockFile(const UpgradeJob& job, const PackageEntry& entry, CkVEXUgd& up) {
  const char* extracted = ExtractedFileName(entry);
  if (extracted == nullptr) {
    return {FirmwareFilePath(job.settings.firmwareFile), job.programChoice == ProgramChoice::Application ? "appl" : "kern"};
  }
  // The reader's folder as it is now: if the private folder had to be made
  // anew, the blocks are there and the old name must not be trusted.
  BlockFile file{TempRoot() + extracted, std::string(entry.name, 4)};
  if (file.fileType == "boot") {
    up.bootBlock = 1;
    if (IsClassicFamily(job.loaderFamily)) up.address = 0;
  } else if (file.fileType == "flah") {
    char type[32];
    std::snprintf(type, sizeof type, "flah:%d\r\n", entry.flashArgument);
    file.fileType = type;
  }
  return file;
}

int RunBlock(UpgradeJob& job, CkVEXUgd& up) {
  switch (job.loaderFamily) {
    case LoaderFamily::ClassicKD5310:
    case LoaderFamily::ClassicKD53xx:
      return up.RunClassicUpgrade();
    case LoaderFamily::UsbV1:
      if (up.port != 0 && up.bulkToSerial == 0) return up.RunClassicUpgrade();
      up.frameSize = 4000;
      return up.RunUsbV1Upgrade();
    case LoaderFamily::TextCommand:
      break;
  }
  if (up.port == 0 || up.bulkToSerial) {
    up.frameSize = 8180;
    if (HasOldFirmware() || up.bulkToSerial == 0) up.port = 0;
  }
  return up.RunCommandUpgrade();
}

void RunUpgradeJob(UpgradeJob& job, WorkerContext& ctx) {
  ctx.commandUpgrader = std::make_unique<CkVEXZR3Ugd>();
  ctx.usbV1Upgrader = std::make_unique<CkVEXZRUgdUSBV1>();
  ctx.classicUpgrader = std::make_unique<CkVEXUgd>();

  CkVEXUgd* up;
  bool requestApplies = job.deviceIdentified != 0;
  switch (job.loaderFamily) {
    case LoaderFamily::ClassicKD5310:
      up = ctx.classicUpgrader.get();
      up->SetLoaderName("RomSST16.bin");
      break;
    case LoaderFamily::ClassicKD53xx:
      up = ctx.classicUpgrader.get();
      up->SetLoaderName("7312SST-D.bin");
      break;
    case LoaderFamily::UsbV1:
      if (job.settings.port != 0 && job.bulkToSerial == 0) {
        up = ctx.classicUpgrader.get();
      } else {
        up = ctx.usbV1Upgrader.get();
        requestApplies = false;
      }
      up->SetLoaderName("7312SST-D.bin");
      break;
    case LoaderFamily::TextCommand:
    default:
      up = ctx.commandUpgrader.get();
      up->SetLoaderName("");
      break;
  }
  up->silentRun = job.silent ? 1 : 0;
  ctx.active = up;
  if (ctx.stopRequested.load()) up->userBreak = 1;

  // Whatever enabled FLASH, a package that is not sound never starts a job.
  const bool unfit = ChosenPackageUnfit(job);
  // The classic protocol first sends the maker's proxy loader: without it
  // nothing at all goes to the device. Checked before the upgrader is shown
  // to the monitor, whose probing text would replace the explanation.
  if (!unfit && job.blockCount > 0 && up == ctx.classicUpgrader.get() && up->FindProxyLoader() != 0) {
    ExplainInLog(job, ProxyLoaderMissingText(up->loaderName, up->fileName));
    Publish(job, ctx, [&] {
      job.result = OpenFileFailed;
      job.currentBlock = 0;
      job.finishedBlock = 0;
    });
    return;
  }
  Publish(job, ctx, [&] { job.upgrader = up; });

  // The block that the upgrader's phases belong to.
  std::atomic<int> block{0};
  auto tell = [&](UpgradePhase phase) {
    Publish(job, ctx, [&] { job.events.EmitIf([&] { return PhaseChanged{phase, block.load(), job.blockCount}; }); });
  };
  up->onPhase = tell;
  // It refers to this frame: gone with it, whichever way the job ends.
  struct Unhook {
    CkVEXUgd* up;
    ~Unhook() { up->onPhase = nullptr; }
  } unhook{up};

  if (unfit && !ctx.stopRequested.load()) AppendLog(job, kPackageDamagedLine, true);
  OpenFailure requestFailure;
  if (!unfit && requestApplies) {
    tell(UpgradePhase::UpgradeRequest);
    const int request = SendUpgradeRequest(job.settings.port, job.settings.baudRate, up, &requestFailure);
    Publish(job, ctx, [&] { job.requestTaken = request >= 0; });
    if (request < 0 && !ctx.stopRequested.load()) {
      ExplainInLog(job, requestFailure.explanation);
      if (EndSilentRun(job, ExitCode::RequestRefused)) return;  // the silent run ends here
    }
  }

  Publish(job, ctx, [&] {
    job.result = ParamError;
    job.currentBlock = 0;
    job.finishedBlock = -1;
  });
  const int blockCount = unfit ? 0 : job.blockCount;
  for (; block < blockCount; ++block) {
    if (ctx.stopRequested.load()) break;
    up->probeEnabled = 1;
    up->bootBlock = 0;
    up->address = 1;
    const PackageEntry& entry = job.trailer.entries[block];
    if (entry.size == 0) break;
    BlockFile file = ChooseBlockFile(job, entry, *up);

    up->userBreak = ctx.stopRequested.load() ? 1 : 0;
    up->firmwarePath = file.path;
    up->SetFileType(file.fileType);
    up->port = job.settings.port;
    up->bulkToSerial = job.bulkToSerial;
    up->lastBlock = block + 1 == blockCount ? 1 : 0;
    up->frameSize = 1024;

    int r = RunBlock(job, *up);
    Publish(job, ctx, [&] {
      job.result = r;
      job.finishedBlock = block.load();
      // A run that ended on a port that did not open says why.
      if (r < 0) job.openFailure = up->channel.openFailure;
      job.scannerGone = r < 0 && up->deviceWentAway;
      job.events.EmitIf([&] { return BlockFinished{block.load(), blockCount, r}; });
    });
    if (r <= -1) break;
    SleepMs(50);
    Publish(job, ctx, [&] { job.currentBlock = block + 1; });
  }
  Publish(job, ctx, [&] { job.upgrader = nullptr; });
}

void ThreadEntry(UpgradeJob* job, std::shared_ptr<WorkerContext> ctx) {
  Publish(*job, *ctx, [&] {
    job->events.Emit(JobStarted{job->blockCount});
    job->workerRunning = 1;
  });
  RunUpgradeJob(*job, *ctx);
  ctx->active = nullptr;
  ctx->exitCode = kWorkerDone;
}

}  // namespace

bool ChosenPackageUnfit(const UpgradeJob& job) {
  return IsPackage(job.trailer) && (job.packageResult != 1 || job.trailer.entries[0].size == 0);
}

bool HasOldFirmware() {
  if (std::strcmp(reportedModel, "KD6415") != 0) return false;
  long number = 0;
  for (int i = 0; i < 8 && reportedVersion[i]; ++i) {
    if (reportedVersion[i] >= '0' && reportedVersion[i] <= '9') number = number * 10 + (reportedVersion[i] - '0');
  }
  return number < 306044;
}

bool WritingFlash(const UpgradeJob& job) {
  // The worker's context keeps the upgrader alive while the job holds it.
  const CkVEXUgd* up = job.upgrader.load();
  return up != nullptr && WorkerExitCode(job) != kWorkerDone && up->stage.load() == Configuring;
}

bool WorkerAlive(const UpgradeJob& job) { return job.workerThread && WorkerExitCode(job) != kWorkerDone; }

int WorkerExitCode(const UpgradeJob& job) {
  return job.workerThread ? job.workerThread->exitCode.load() : 0;
}

void AwaitStoppedWorkers(UpgradeJob& job) {
  std::vector<std::shared_ptr<WorkerContext>> stopped;
  {
    std::lock_guard<std::mutex> lock(job.publishMutex);
    stopped = job.retiredWorkers;
  }
  for (auto& ctx : stopped) WaitForWorker(*ctx, kStoppedWorkerLimitMs);
  std::lock_guard<std::mutex> lock(job.publishMutex);
  ForgetEndedWorkers(job);
}

void StartUpgrade(UpgradeJob& job) {
  if (job.workerThread) RetireWorker(job);
  AwaitStoppedWorkers(job);
  job.View().EnableExit(false);
  job.monitorState = 0;
  job.currentBlock = 0;
  job.startedMs = NowMs();
  job.shownProgress = Progress{};
  job.shownProgress.block = -1;  // the first tick shows the bar at 0
  for (int64_t& total : job.blockTotals) total = 0;

  {
    std::lock_guard<std::mutex> lock(job.publishMutex);
    job.openFailure = {};
  }
  job.scannerGone = false;
  job.requestTaken = false;

  auto ctx = std::make_shared<WorkerContext>();
  // Known to the job before the worker runs: the worker itself may look it
  // up at once (EndSilentRun).
  job.workerThread = ctx;
  job.sleepLock.Take();
  try {
    ctx->thread = std::thread(ThreadEntry, &job, ctx);
  } catch (const std::system_error&) {
    job.sleepLock.Release();
    job.workerThread.reset();
    job.window->MessageBox(kCreateThreadFailedBox);
    return;
  }
  job.workerThreadId = nextWorkerId++;
  if (job.timerId == 0) {
    job.window->StartTimer(kMonitorTimerId, kMonitorPeriodMs);
    job.timerId = kMonitorTimerId;
  }
}

void StopUpgrade(UpgradeJob& job) {
  if (job.workerRunning.load()) {
    if (CkVEXUgd* up = job.upgrader.load()) up->userBreak = 1;
    if (job.workerThread) {
      job.workerThread->RequestStop();
      WaitForWorker(*job.workerThread, 100);
    } else {
      SleepMs(100);
    }
  }
  if (job.workerThread) RetireWorker(job);
  EndTransfer(job);
  job.sleepLock.Release();
  job.View().EnableExit(true);
  const int result = job.result.load();
  ShowOutcome(job, result);
  if (job.silent) silentExitCode = ToInt(ExitCode::Stopped);
  ReportOutcome(job, result, {}, true);
  job.workerRunning = 0;
  if (job.timerId == kMonitorTimerId) job.window->StopTimer(kMonitorTimerId);
  job.timerId = 0;
}

void EnableJobControls(UpgradeJob& job, bool enable) {
  job.View().EnableJobInputs(enable, job.loaderFamily == LoaderFamily::TextCommand);
}

void PressFlash(UpgradeJob& job) {
  if (job.workerRunning.load() == 0) {
    if (job.closing.load()) return;
    EnableJobControls(job, false);
    StartUpgrade(job);
  } else {
    StopUpgrade(job);
    EnableJobControls(job, true);
  }
}

bool EndSilentRun(UpgradeJob& job, int code) {
  if (!job.silent) return false;
  job.sleepLock.Release();
  silentExitCode = code;
  if (job.timerId == kMonitorTimerId) {
    job.window->StopTimer(kMonitorTimerId);
    job.timerId = 0;
  }
  // Called on the worker itself, this only marks it stopped: it returns and
  // ends after the window has been asked to close.
  if (job.workerThread) job.workerThread->RequestStop();
  if (!job.dryRun) SleepMs(2000);
  job.window->Close();
  return true;
}

}  // namespace tolvar
