#include "job/monitor.h"

#include <cstdio>
#include <cstring>

#include "discovery/identification.h"
#include "discovery/port_discovery.h"
#include "job/controls.h"
#include "job/upgrade_worker.h"
#include "job/worker_context.h"
#include "link/device_channel.h"
#include "platform/clock.h"
#include "protocols/upgrader.h"
#include "window/window.h"

namespace tolvar {

namespace {

constexpr int kLogPaneLimit = 20480;

std::string OutcomeMessage(const UpgradeJob& job, int result) {
  const std::string log = UpgradeLogPath();
  const std::string brk = "!\r\n----- UPGRADE BREAK -----";
  switch (result) {
    case Success:
      return "OK!\r\n\r\n==== Download completed successfully ====";
    case BlockDone:
      return "OK!\r\n>>>>Current Block Upgrade --- OK!<<<\r\n";
    case UserBreak:
      return "\r\n\r\n----- UPGRADE BREAK by User -----";
    case OpenFileFailed:
      return "\r\nOpen File fail! Check " + log + brk;
    case OpenPortFailed:
      return job.settings.port == 0 ? "\r\n=== Open USB Fail!===\r\n" : "\r\n=== Open COM Fail!===\r\n";
    case TooManyErrors:
      return "\r\nOver Errors! Check " + log + brk;
    case UnexpectedByte:
      return "\r\nReceive Unknown char! Check " + log + brk;
    case Timeout:
      return "\r\nOver time!Check(" + log + ")" + brk;
    case ParamError:
      return " A-Param Error!Check " + log + brk;
    case UnknownError:
      return " B-Unknown error!Check " + log + brk;
    default:
      return " C-Unknown error!Check " + log + brk;
  }
}

// In a silent run the log pane is also the program's output.
void Echo(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r') out.push_back(c);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void OnProbing(UpgradeJob& job) {
  Window& w = *job.window;
  w.Enable(ControlId::Flash, true);  // it acts as STOP
  if (job.monitorState == 0) {
    w.SetProgress(ControlId::ProgressBar, 0);
    if (job.currentBlock.load() == 0) {
      AppendLog(job,
                job.deviceIdentified
                    ? "Obtaining scanner data ...."
                    : "(Connected with PC's interface which you select (And power on if you select COM.))\r\nProbing.",
                false);
    } else {
      AppendLog(job, "\r\nNext Block! Probing.", true);
    }
    job.monitorState = 1;
  } else if (job.dotCount == -1) {
    job.dotCount = 0;
    return;
  } else if (++job.dotCount % 100 == 0) {
    AppendLog(job, ".", true);
  }
  job.monitorState = 1;
}

void OnSending(UpgradeJob& job, CkVEXUgd& up) {
  job.dotCount = -1;
  if (job.monitorState == 1) AppendLog(job, "data retrieved from device.\r\nSending data ....", true);
  int64_t total = up.totalBytes.load();
  int64_t sent = up.sentBytes.load();
  job.window->SetProgress(ControlId::ProgressBar, total == 0 ? 0 : static_cast<int>(sent * 100 / total));
  if (job.silent) job.progress.Update(sent, total);
  job.monitorState = 2;
}

void OnConfiguring(UpgradeJob& job) {
  Window& w = *job.window;
  w.Enable(ControlId::Flash, false);
  w.SetProgress(ControlId::ProgressBar, 100);
  if (job.monitorState == 2) {
    AppendLog(job,
              "100%!\r\nUpdating device [WARNING .... Do not turn off of the device or remove power to the "
              "device during the upgrade process].",
              true);
  } else if (job.dotCount == -1) {
    job.dotCount = 0;
    job.monitorState = 3;
    return;
  } else if (++job.dotCount % 120 == 0) {
    AppendLog(job, ".", true);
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

// Reads and drops what is queued, 1 ms between bytes. A port that keeps
// sending for longer than identification would wait is given up, so that it
// cannot hold the UI thread.
bool DrainInput(DeviceChannel& channel) {
  constexpr int kDrainLimitMs = 1000;
  const int64_t start = NowMs();
  uint8_t byte;
  while (channel.Read(&byte, 1) > 0) {
    if (ElapsedMs(NowMs(), start) > kDrainLimitMs) return false;
    SleepMs(1);
  }
  return true;
}

// After a success: wait for the scanner to come back, show its version and
// switch a scanner in USB COM mode to its default settings.
void FollowRestart(UpgradeJob& job) {
  // One box for a list that cannot be read, however often it is scanned.
  bool told = false;
  auto tell = [&](const std::string& text) {
    if (!told) job.window->MessageBox(text);
    told = true;
  };
  silentExitCode = 300;
  SleepMs(1000);
  int mode = -1;
  bool back = false;
  for (int i = 0; i < 31; ++i) {
    if (i > 0) SleepMs(100);
    mode = ScanUsbDevices(tell);
    if (mode == 0 || mode >= 3) {
      back = true;
      break;
    }
  }
  if (!back) {
    silentExitCode = 220;
    return;
  }
  AppendLog(job, "\r\n\r\n==== Scanner restarted successfully ==== \r\n", true);
  AppendLog(job, "\r\nNow firmware version: \t", true);

  char reply[kReplyBufferSize];
  bool answered = false;
  for (int i = 0; i < 4 && !answered; ++i) {
    if (i > 0) SleepMs(100);
    std::memset(reply, 0, sizeof reply);
    if (ReadIdentification(job.settings.baudRate, job.settings.port, reply) > 20) answered = true;
  }
  if (answered) {
    char version[sizeof job.trailer.version + 1] = {};
    std::memcpy(version, job.trailer.version, sizeof job.trailer.version);
    if (std::strstr(reply + 14, version)) {
      AppendLog(job, version, true);
      AppendLog(job, "\r\n", true);
    }
  } else {
    silentExitCode = 221;
  }

  if (mode != 0) return;
  DeviceChannel channel;
  channel.Clear();
  SleepMs(10);
  if (channel.Open(job.settings.port, job.settings.baudRate) && DrainInput(channel)) {
    static const char kDefaults[] = "qdx0700150;";
    channel.WriteBlock(reinterpret_cast<const uint8_t*>(kDefaults), 11);
    SleepMs(200);
    channel.Close();
    SleepMs(200);
    for (int i = 0; i < 21; ++i) {
      if (i > 0) SleepMs(100);
      if (ScanUsbDevices(tell) == 2) {
        AppendLog(job, "\r\nTolvar defaults has successfully set and the scanner is in USB HID keyboard mode. \r\n",
                  true);
        break;
      }
    }
  }
  channel.Close();
}

void OnWorkerEnded(UpgradeJob& job) {
  job.progress.End();
  int result = job.result.load();
  ShowOutcome(job, result);
  if (result == Success) FollowRestart(job);
  if (result == UserBreak) silentExitCode = 210;
  if (result < UserBreak) silentExitCode = 211;

  job.monitorState = 0;
  job.window->StopTimer(kMonitorTimerId);
  job.timerId = 0;
  job.window->Enable(ControlId::Exit, true);
  job.window->SetText(ControlId::Flash, "FLASH");
  EnableJobControls(job, true);
  job.workerRunning = 0;
  job.sleepLock.Release();
  if (job.silent) EndSilentRun(job, silentExitCode.load());
}

}  // namespace

void AppendLog(UpgradeJob& job, const std::string& text, bool append) {
  Window& w = *job.window;
  if (!append) {
    w.SetText(ControlId::LogPane, text);
  } else {
    if (w.TextLength(ControlId::LogPane) > kLogPaneLimit) w.SetText(ControlId::LogPane, "");
    w.AppendText(ControlId::LogPane, text);
  }
  if (job.silent) job.progress.AroundOutput(text, [&] { Echo(text); });
}

void ShowOutcome(UpgradeJob& job, int result) {
  AppendLog(job, OutcomeMessage(job, result), true);
  std::string why;
  {
    std::lock_guard<std::mutex> lock(job.publishMutex);
    why = job.openFailure.explanation;
  }
  ExplainInLog(job, why);
}

void ExplainInLog(UpgradeJob& job, const std::string& text) {
  if (text.empty()) return;
  AppendLog(job, text + "\r\n", true);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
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
  if (stage != Sending) job.progress.End();
  switch (stage) {
    case Probing:
      OnProbing(job);
      break;
    case Sending:
      OnSending(job, *up);
      break;
    case Configuring:
      OnConfiguring(job);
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
