#include "job/monitor.h"

#include <cstdio>
#include <cstring>

#include "discovery/identification.h"
#include "discovery/port_discovery.h"
#include "job/upgrade_worker.h"
#include "job/text_format.h"
#include "job/worker_context.h"
#include "link/device_channel.h"
#include "platform/clock.h"
#include "protocols/upgrader.h"
#include "window/main_window_texts.h"

namespace tolvar {

namespace {

// Waiting for the scanner after a successful upgrade.
constexpr int kRestartPauseMs = 1000;  // before the first look
constexpr int kRestartScans = 31;      // USB scans for its return
constexpr int kVersionReads = 4;       // identification queries for its version
constexpr int kKeyboardScans = 21;     // USB scans for the keyboard mode after the defaults
constexpr int kScanPeriodMs = 100;
constexpr int kDefaultsPauseMs = 200;  // after the default-setting command, and after closing
// A port still sending after this is given up, as identification gives it up,
// so that it cannot hold the UI thread.
constexpr int kDrainLimitMs = 1000;

std::string OutcomeMessage(const UpgradeJob& job, int result) {
  const std::string log = UpgradeLogPath();
  switch (result) {
    case Success:
      return kSuccessText;
    case BlockDone:
      return kBlockDoneText;
    case UserBreak:
      return kUserBreakText;
    case OpenFileFailed:
      return kOpenFileFailedHead + log + kBreakTail;
    case OpenPortFailed:
      return job.settings.port == 0 ? kOpenUsbFailedText : kOpenComFailedText;
    case TooManyErrors:
      return kTooManyErrorsHead + log + kBreakTail;
    case UnexpectedByte:
      return kUnexpectedByteHead + log + kBreakTail;
    case Timeout:
      return kTimeoutHead + log + ")" + kBreakTail;
    case ParamError:
      return kParamErrorHead + log + kBreakTail;
    case UnknownError:
      return kUnknownErrorHead + log + kBreakTail;
    default:
      return kOtherErrorHead + log + kBreakTail;
  }
}

// The block's transfer as the bar and the progress line show it. Sending
// ticks always report (the line's rate moves even while the counts stand
// still); other changes only when something differs, the time a flash
// writing may still take by the second.
void ShowProgress(UpgradeJob& job, int64_t sent, int64_t total, int percent, bool sending,
                  const CkVEXUgd* writing = nullptr) {
  const int block = job.currentBlock.load();
  if (block >= 0 && block < kMaxBlocks) job.blockTotals[block] = total;
  Progress p;
  p.block = block;
  p.blockCount = job.blockCount;
  p.blockSent = sent;
  p.blockTotal = total;
  for (int i = 0; i < job.blockCount && i < kMaxBlocks; ++i) {
    // Blocks not seen yet count with their size in the package.
    const int64_t size = job.blockTotals[i] > 0 ? job.blockTotals[i] : job.trailer.entries[i].size;
    if (i < block) p.jobSent += size;
    p.jobTotal += i == block ? total : size;
  }
  p.jobSent += sent;
  p.percent = percent;
  p.sending = sending;
  if (writing) {
    p.writingFlash = true;
    const auto phase = static_cast<UpgradePhase>(writing->phase.load());
    const bool named = phase == UpgradePhase::Erasing || phase == UpgradePhase::Programming ||
                       phase == UpgradePhase::Configuring;
    p.flashPhase = named ? phase : UpgradePhase::Programming;
    p.flashLimitMs = writing->flashWaitLimitMs.load();
    p.flashLimitPerSign = writing->flashLimitPerSign.load();
    p.flashLeftMs = writing->FlashLeftMs();
  }
  const Progress& last = job.shownProgress;
  if (!sending && !last.sending && last.block == p.block && last.percent == p.percent &&
      last.writingFlash == p.writingFlash && last.flashPhase == p.flashPhase &&
      WholeSeconds(last.flashLeftMs) == WholeSeconds(p.flashLeftMs)) {
    return;
  }
  job.shownProgress = p;
  job.events.Emit(p);
}

void OnProbing(UpgradeJob& job) {
  job.View().EnableFlash(true);  // it acts as STOP
  if (job.monitorState == 0) {
    ShowProgress(job, 0, 0, 0, false);
    if (job.currentBlock.load() == 0) {
      AppendLog(job, job.deviceIdentified ? kObtainingText : kProbingText, false);
    } else {
      AppendLog(job, kNextBlockText, true);
    }
    job.monitorState = 1;
  } else if (job.dotCount == -1) {
    job.dotCount = 0;
    return;
  } else if (++job.dotCount % 100 == 0) {
    AppendLog(job, kWaitingDot, true);
  }
  job.monitorState = 1;
}

void OnSending(UpgradeJob& job, CkVEXUgd& up) {
  job.dotCount = -1;
  if (job.monitorState == 1) AppendLog(job, kSendingText, true);
  const int64_t total = up.totalBytes.load();
  const int64_t sent = up.sentBytes.load();
  ShowProgress(job, sent, total, total == 0 ? 0 : static_cast<int>(sent * 100 / total), true);
  job.monitorState = 2;
}

void OnConfiguring(UpgradeJob& job, CkVEXUgd& up) {
  job.View().EnableFlash(false);
  // Every byte has gone; the scanner writes its flash.
  const int64_t total = up.totalBytes.load();
  ShowProgress(job, total, total, 100, false, &up);
  if (job.monitorState == 2) {
    AppendLog(job, kConfiguringText, true);
  } else if (job.dotCount == -1) {
    job.dotCount = 0;
    job.monitorState = 3;
    return;
  } else if (++job.dotCount % 120 == 0) {
    AppendLog(job, kWaitingDot, true);
  }
  job.monitorState = 3;
}

void OnFinished(UpgradeJob& job) {
  job.dotCount = -1;
  // The upgrader says Finished a moment before the worker stores its result:
  // wait for that result rather than report the previous block's.
  if (job.finishedBlock.load() != job.currentBlock.load()) return;
  if (job.monitorState == 3 && job.currentBlock.load() + 1 != job.blockCount) {
    // A failed block ends the job: its result is left for the final tick,
    // never turned into BlockDone (which would report the failure as a
    // success and end a silent run with exit code 0).
    int result = job.result.load();
    if (result <= UserBreak) return;
    ShowOutcome(job, result);
    job.result = BlockDone;
    job.monitorState = 0;
  }
}

void EnterPhase(UpgradeJob& job, UpgradePhase phase) {
  job.events.EmitIf([&] { return PhaseChanged{phase, job.blockCount > 0 ? job.blockCount - 1 : 0, job.blockCount}; });
}

// After a success: wait for the scanner to come back, show its version and
// switch a scanner in USB COM mode to its default settings. Returns the
// version it showed, "" when none.
std::string FollowRestart(UpgradeJob& job) {
  // One box for a list that cannot be read, however often it is scanned.
  bool told = false;
  auto tell = [&](const std::string& text) {
    if (!told) job.window->MessageBox(text);
    told = true;
  };
  silentExitCode = ToInt(ExitCode::Upgraded);
  EnterPhase(job, UpgradePhase::Restarting);
  SleepMs(kRestartPauseMs);
  int mode = -1;
  bool back = false;
  for (int i = 0; i < kRestartScans; ++i) {
    if (i > 0) SleepMs(kScanPeriodMs);
    mode = ScanUsbDevices(tell);
    if (mode == 0 || mode >= 3) {
      back = true;
      break;
    }
  }
  if (!back) {
    silentExitCode = ToInt(ExitCode::NotBack);
    return {};
  }
  AppendLog(job, kRestartedText, true);
  AppendLog(job, kNowVersionText, true);

  EnterPhase(job, UpgradePhase::ReadingVersion);
  std::string shown;
  char reply[kReplyBufferSize];
  bool answered = false;
  for (int i = 0; i < kVersionReads && !answered; ++i) {
    if (i > 0) SleepMs(kScanPeriodMs);
    std::memset(reply, 0, sizeof reply);
    if (ReadIdentification(job.settings.baudRate, job.settings.port, reply) > 20) answered = true;
  }
  if (answered) {
    char version[sizeof job.trailer.version + 1] = {};
    std::memcpy(version, job.trailer.version, sizeof job.trailer.version);
    if (std::strstr(reply + 14, version)) {
      shown = version;
      AppendLog(job, version, true);
      AppendLog(job, "\r\n", true);
    }
  } else {
    silentExitCode = ToInt(ExitCode::NoIdentification);
  }

  if (mode != 0) return shown;
  EnterPhase(job, UpgradePhase::DefaultSettings);
  DeviceChannel channel;
  channel.Clear();
  SleepMs(10);
  if (channel.Open(job.settings.port, job.settings.baudRate) && channel.DropInput(kDrainLimitMs)) {
    static const char kDefaults[] = "qdx0700150;";
    channel.WriteBlock(reinterpret_cast<const uint8_t*>(kDefaults), 11);
    SleepMs(kDefaultsPauseMs);
    channel.Close();
    SleepMs(kDefaultsPauseMs);
    for (int i = 0; i < kKeyboardScans; ++i) {
      if (i > 0) SleepMs(kScanPeriodMs);
      if (ScanUsbDevices(tell) == 2) {
        AppendLog(job, kDefaultsSetText, true);
        break;
      }
    }
  }
  channel.Close();
  return shown;
}

void OnWorkerEnded(UpgradeJob& job) {
  EndTransfer(job);
  int result = job.result.load();
  ShowOutcome(job, result);
  std::string version;
  if (result == Success) version = FollowRestart(job);
  if (result == UserBreak) silentExitCode = ToInt(ExitCode::Stopped);
  if (result < UserBreak) silentExitCode = ToInt(ExitCode::BlockFailed);

  job.monitorState = 0;
  job.window->StopTimer(kMonitorTimerId);
  job.timerId = 0;
  job.View().EnableExit(true);
  ReportOutcome(job, result, version);
  EnableJobControls(job, true);
  job.workerRunning = 0;
  job.sleepLock.Release();
  if (job.silent) EndSilentRun(job, silentExitCode.load());
}

}  // namespace

void AppendLog(UpgradeJob& job, const std::string& text, bool append) { job.events.Emit(LogText{text, append}); }

void ShowOutcome(UpgradeJob& job, int result) {
  const std::string message = OutcomeMessage(job, result);
  job.outcomeText = message;
  AppendLog(job, message, true);
  std::string why;
  {
    std::lock_guard<std::mutex> lock(job.publishMutex);
    why = job.openFailure.explanation;
  }
  ExplainInLog(job, why);
}

void EndTransfer(UpgradeJob& job) {
  if (!job.shownProgress.sending) return;
  Progress p = job.shownProgress;
  p.sending = false;
  job.shownProgress = p;
  job.events.Emit(p);
}

void ReportOutcome(UpgradeJob& job, int result, const std::string& newVersion, bool stopped) {
  EndTransfer(job);
  job.events.EmitIf([&] {
    return Outcome{result, silentExitCode.load(), job.outcomeText, newVersion, ElapsedMs(NowMs(), job.startedMs),
                   stopped};
  });
}

void ExplainInLog(UpgradeJob& job, const std::string& text) {
  if (text.empty()) return;
  AppendLog(job, text + "\r\n", true);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void Advise(UpgradeJob& job, const std::string& text) {
  if (text.empty()) return;
  if (job.silent) {
    job.progress.AroundOutput({}, [&] {
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
    });
    return;
  }
  const std::string shown = job.window ? job.View().LogText() : std::string();
  const bool lineStart = shown.empty() || shown.back() == '\n';
  AppendLog(job, (lineStart ? "" : "\r\n") + text + "\r\n", true);
}

void OnMonitorTimer(UpgradeJob& job, unsigned timerId) {
  if (timerId != job.timerId.load()) return;
  if (WorkerExitCode(job) == kWorkerDone) {
    OnWorkerEnded(job);
    return;
  }
  // The worker's context keeps the upgrader alive while the job holds it.
  CkVEXUgd* up = job.upgrader.load();
  if (!up) return;
  const int stage = up->stage.load();
  if (stage != Sending) EndTransfer(job);
  switch (stage) {
    case Probing:
      OnProbing(job);
      break;
    case Sending:
      OnSending(job, *up);
      break;
    case Configuring:
      OnConfiguring(job, *up);
      break;
    case Finished:
      OnFinished(job);
      break;
    default:
      job.dotCount = -1;
      job.monitorState = 0;
      break;
  }
}

}  // namespace tolvar
