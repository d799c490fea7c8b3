// Whole jobs (worker, then the monitor's final tick) against the in-process
// virtual scanner in virtual time, with the device misbehaving at every step
// of every protocol the worker runs: silence, rejections, stray bytes, a
// damaged reply, a device that vanishes, a data pipe that never becomes
// ready, and STOP. Each row says what the operator and the caller get, and
// how long the run may go on after the device last sent something.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "job/job_lanes.h"
#include "job/monitor.h"
#include "job/upgrade_job.h"
#include "job/upgrade_worker.h"
#include "job/worker_context.h"
#include "link/device_channel.h"
#include "sim/adapters/in_process.h"
#include "sim/stand_in_loaders.h"
#include "sim/virtual_scanner.h"
#include "support/hooked_clock.h"
#include "support/package_writer.h"
#include "support/process_state.h"
#include "support/temp_files.h"
#include "support/usb_devices_file.h"
#include "window/headless_window.h"

namespace tolvar {
namespace {

using sim::ScannerConfig;

constexpr int kTenMinutes = 600000;
// Longer than a silent run's limit on any wait: a window waits for STOP.
constexpr int kTwoMinutes = 120000;

// STOP, pressed when the worker first sleeps in that situation.
enum class Stop { None, Request, Probing, Sending, Configuring, AfterTwoMinutes };

// Where the time the run may still take is counted from (STOP, when later).
enum class Since {
  DeviceByte,   // the device's last byte (the job's start when none came)
  Start,        // the start of the job
  Configuring,  // the upgrader's Configuring stage
  WorkerEnd,    // the worker's end (the monitor's final tick is what is timed)
};

struct Row {
  const char* name;
  Lane lane;
  std::function<void(ScannerConfig&)> fault;  // nullptr: none
  bool silent;
  Stop stop;
  int result;    // the job's result
  int exitCode;  // silent runs: the program's exit code
  int limitMs;   // the run ends within [limit, limit + 1 s] from `since`
  Since since = Since::DeviceByte;
};

auto SilentAt(std::string step) {
  return [step](ScannerConfig& c) { c.silentAt = step; };
}
auto GoneAt(std::string step) {
  return [step](ScannerConfig& c) { c.goneAt = step; };
}
auto StrayAt(std::string step, std::vector<uint8_t> bytes) {
  return [step, bytes](ScannerConfig& c) {
    c.strayAt = step;
    c.strayBytes = bytes;
  };
}
auto RejectFrame(int frame) {
  return [frame](ScannerConfig& c) {
    c.rejectFrame = frame;
    c.rejectTimes = 1000;
  };
}
void PipeNeverReady(ScannerConfig& c) { c.usbMode = c.loaderUsbMode = sim::kUsbHid; }
void NeverFinishes(ScannerConfig& c) { c.command.neverFinish = true; }
void EraseForEver(ScannerConfig& c) { c.classic.eraseMs = kTenMinutes; }
void Chatters(ScannerConfig& c) { c.chatter = true; }

// The operator's text for a result (port: the settings' port; log: the
// upgrade log's path).
std::string Outcome(int result, int port, const std::string& log) {
  switch (result) {
    case Success: return "OK!\r\n\r\n==== Download completed successfully ====";
    case UserBreak: return "\r\n\r\n----- UPGRADE BREAK by User -----";
    case TooManyErrors:
      return "\r\nOver Errors! Check " + log + "!\r\n----- UPGRADE BREAK -----";
    case UnexpectedByte:
      return "\r\nReceive Unknown char! Check " + log + "!\r\n----- UPGRADE BREAK -----";
    case Timeout:
      return "\r\nOver time!Check(" + log + ")!\r\n----- UPGRADE BREAK -----";
    case ParamError:
      return " A-Param Error!Check " + log + "!\r\n----- UPGRADE BREAK -----";
    case UnknownError:
      return " B-Unknown error!Check " + log + "!\r\n----- UPGRADE BREAK -----";
    case OpenPortFailed: return port == 0 ? "\r\n=== Open USB Fail!===\r\n" : "\r\n=== Open COM Fail!===\r\n";
  }
  return "?";
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // Classic serial protocol.
      {"classic: no fault", Lane::Classic, nullptr, false, Stop::None, Success, 0, 0},
      // A 1 s pause, then seven probe windows of 5 s, each followed by a
      // try at the application's rate that waits 1 s for an answer.
      {"classic: silent boot ROM", Lane::Classic, SilentAt("rom"), true, Stop::None, UnknownError, 211, 44000},
      {"classic: silent after '%' (0.5 s pause, six '?' of 1 s)", Lane::Classic, SilentAt("handshake"), false,
       Stop::None, TooManyErrors, 0, 6500},
      // The address's high byte is 0: silence passes for its echo after 5 s,
      // and the low byte fails 5 s later.
      {"classic: no address echo", Lane::Classic, SilentAt("echo"), false, Stop::None, TooManyErrors, 0, 10000},
      {"classic: silent at a frame (3 s)", Lane::Classic, SilentAt("frame:2"), false, Stop::None, Timeout, 0, 3000},
      {"classic: silent at a frame, silent run (its own 3 s)", Lane::Classic, SilentAt("frame:2"), true,
       Stop::None, Timeout, 211, 3000},
      {"classic: silent while erasing (2 s)", Lane::Classic, SilentAt("erase"), false, Stop::None, Timeout, 0,
       2000},
      {"classic: silent while programming, silent run (its own 80 s)", Lane::Classic, SilentAt("program"), true,
       Stop::None, Timeout, 211, 80000},
      {"classic: '$' for ever, silent run", Lane::Classic, EraseForEver, true, Stop::None, Timeout, 211,
       kSilentRunWaitMs, Since::Configuring},
      {"classic: rejection storm", Lane::Classic, RejectFrame(2), false, Stop::None, TooManyErrors, 0, 0},
      {"classic: stray byte before a frame's answer", Lane::Classic, StrayAt("frame:2", {'Z'}), false, Stop::None,
       UnexpectedByte, 0, 0},
      {"classic: port that never falls silent (1 s pause, 5 s drain)", Lane::Classic, Chatters, true, Stop::None,
       Timeout, 211, 6000, Since::Start},
      // The probe waits for a scanner that is switched on or restarts: a
      // 1 s pause and seven windows of 5 s (the application does not open).
      {"classic: gone at the probe", Lane::Classic, GoneAt("rom"), false, Stop::None, UnknownError, 0, 36000},
      {"classic: gone at a frame", Lane::Classic, GoneAt("frame:2"), false, Stop::None, Timeout, 0, 0},
      {"classic: gone while erasing", Lane::Classic, GoneAt("erase"), true, Stop::None, Timeout, 211, 0},
      {"classic: gone while programming", Lane::Classic, GoneAt("program"), false, Stop::None, Timeout, 0, 0},
      {"classic: STOP while probing", Lane::Classic, nullptr, false, Stop::Probing, UserBreak, 0, 0},
      {"classic: STOP while sending", Lane::Classic, nullptr, false, Stop::Sending, UserBreak, 0, 0},
      {"classic: STOP while erasing", Lane::Classic, nullptr, false, Stop::Configuring, UserBreak, 0, 0},

      // USB V1 on the data pipe.
      {"USB V1 pipe: no fault", Lane::UsbV1Pipe, nullptr, false, Stop::None, Success, 0, 0},
      {"USB V1 pipe: never ready, window (STOP after 2 min)", Lane::UsbV1Pipe, PipeNeverReady, false,
       Stop::AfterTwoMinutes, UserBreak, 0, 0},
      {"USB V1 pipe: never ready, silent run", Lane::UsbV1Pipe, PipeNeverReady, true, Stop::None, Timeout, 211,
       kSilentRunWaitMs, Since::Start},
      {"USB V1 pipe: no ACK to the dictate (1 s pause, 5 s)", Lane::UsbV1Pipe, SilentAt("v1dictate"), false,
       Stop::None, Timeout, 0, 6000},
      {"USB V1 pipe: no '<' (5 s)", Lane::UsbV1Pipe, SilentAt("v1ready"), false, Stop::None, Timeout, 0, 5000},
      {"USB V1 pipe: silent at the parameters, window (STOP after 2 min)", Lane::UsbV1Pipe, SilentAt("v1param"),
       false, Stop::AfterTwoMinutes, UserBreak, 0, 0},
      {"USB V1 pipe: silent at the parameters, silent run", Lane::UsbV1Pipe, SilentAt("v1param"), true,
       Stop::None, Timeout, 211, kSilentRunWaitMs},
      {"USB V1 pipe: silent at a data packet, silent run", Lane::UsbV1Pipe, SilentAt("v1data:1"), true,
       Stop::None, Timeout, 211, kSilentRunWaitMs},
      {"USB V1 pipe: nothing while configuring (20 s)", Lane::UsbV1Pipe,
       [](ScannerConfig& c) { c.usbV1.dollarPeriodMs = 60000; }, false, Stop::None, Timeout, 0, 20000},
      {"USB V1 pipe: rejection storm", Lane::UsbV1Pipe, RejectFrame(1), false, Stop::None, TooManyErrors, 0, 0},
      {"USB V1 pipe: stray byte before the parameter ACK", Lane::UsbV1Pipe, StrayAt("v1param", {0x55}), false,
       Stop::None, UnknownError, 0, 0},
      {"USB V1 pipe: gone at the parameters", Lane::UsbV1Pipe, GoneAt("v1param"), false, Stop::None, Timeout, 0,
       0},
      {"USB V1 pipe: gone at a data packet", Lane::UsbV1Pipe, GoneAt("v1data:1"), true, Stop::None, Timeout, 211,
       0},
      {"USB V1 pipe: STOP while sending", Lane::UsbV1Pipe, nullptr, false, Stop::Sending, UserBreak, 0, 0},
      {"USB V1 pipe: STOP while configuring", Lane::UsbV1Pipe, nullptr, false, Stop::Configuring, UserBreak, 0, 0},

      // USB V1 on the scanner's virtual COM port.
      {"USB V1 COM: no fault", Lane::UsbV1Com, nullptr, false, Stop::None, Success, 0, 0},
      {"USB V1 COM: silent at the parameters, window (STOP after 2 min)", Lane::UsbV1Com, SilentAt("v1param"),
       false, Stop::AfterTwoMinutes, UserBreak, 0, 0},
      {"USB V1 COM: silent at a data packet, silent run", Lane::UsbV1Com, SilentAt("v1data:1"), true, Stop::None,
       Timeout, 211, kSilentRunWaitMs},
      {"USB V1 COM: rejection storm", Lane::UsbV1Com, RejectFrame(0), false, Stop::None, TooManyErrors, 0, 0},
      {"USB V1 COM: stray byte before the dictate's ACK", Lane::UsbV1Com, StrayAt("v1dictate", {0x55}), false,
       Stop::None, UnexpectedByte, 0, 0},
      {"USB V1 COM: gone at a data packet", Lane::UsbV1Com, GoneAt("v1data:1"), false, Stop::None, Timeout, 0, 0},
      {"USB V1 COM: STOP while probing", Lane::UsbV1Com, nullptr, false, Stop::Probing, UserBreak, 0, 0},
      {"USB V1 COM: STOP while sending", Lane::UsbV1Com, nullptr, false, Stop::Sending, UserBreak, 0, 0},

      // Text-command protocol on a real COM port.
      {"command COM: no fault", Lane::CommandCom, nullptr, false, Stop::None, Success, 0, 0},
      {"command COM: silent boot ROM", Lane::CommandCom, SilentAt("rom"), true, Stop::None, UnknownError, 211,
       43000},
      {"command COM: no '%' after the speed change (1.5 s of pauses, six '%' of 1 s)", Lane::CommandCom,
       SilentAt("percent"), false, Stop::None, UnknownError, 0, 7500},
      {"command COM: unanswered queries (3 s each)", Lane::CommandCom, SilentAt("command:?OSVer"), false,
       Stop::None, ParamError, 0, 9000},
      {"command COM: unanswered parameter (3 s)", Lane::CommandCom, SilentAt("command:!DataLens"), false,
       Stop::None, UnknownError, 0, 3000},
      {"command COM: silent at a frame (5 s)", Lane::CommandCom, SilentAt("frame:2"), false, Stop::None, Timeout,
       0, 5000},
      {"command COM: silent while storing (30 s)", Lane::CommandCom, SilentAt("final"), false, Stop::None, Timeout,
       0, 30000},
      {"command COM: '*' for ever, window (STOP after 2 min)", Lane::CommandCom, NeverFinishes, false,
       Stop::AfterTwoMinutes, UserBreak, 0, 0},
      {"command COM: '*' for ever, silent run", Lane::CommandCom, NeverFinishes, true, Stop::None, Timeout, 211,
       kSilentRunWaitMs, Since::Configuring},
      {"command COM: rejection storm", Lane::CommandCom, RejectFrame(2), false, Stop::None, TooManyErrors, 0, 0},
      {"command COM: refused parameter", Lane::CommandCom,
       [](ScannerConfig& c) { c.refuseCommand = "!FrameSize"; }, false, Stop::None, UnknownError, 0, 0},
      {"command COM: damaged reply", Lane::CommandCom, [](ScannerConfig& c) { c.corruptReplyTo = "!DataLens"; },
       false, Stop::None, UnknownError, 0, 0},
      {"command COM: stray bytes before replies are dropped", Lane::CommandCom,
       StrayAt("command", {0x3C, 0x00}), false, Stop::None, Success, 0, 0},
      {"command COM: stray byte before a frame's answer", Lane::CommandCom, StrayAt("frame:2", {'Z'}), false,
       Stop::None, UnexpectedByte, 0, 0},
      {"command COM: gone at a parameter", Lane::CommandCom, GoneAt("command:!DataLens"), false, Stop::None,
       UnknownError, 0, 0},
      {"command COM: gone at a frame", Lane::CommandCom, GoneAt("frame:2"), true, Stop::None, Timeout, 211, 0},
      {"command COM: gone while storing", Lane::CommandCom, GoneAt("final"), false, Stop::None, Timeout, 0, 0},
      {"command COM: STOP while probing", Lane::CommandCom, nullptr, false, Stop::Probing, UserBreak, 0, 0},
      {"command COM: STOP while sending", Lane::CommandCom, nullptr, false, Stop::Sending, UserBreak, 0, 0},
      {"command COM: STOP while storing", Lane::CommandCom, nullptr, false, Stop::Configuring, UserBreak, 0, 0},

      // Text-command protocol on the data pipe.
      {"command pipe: no fault", Lane::CommandPipe, nullptr, false, Stop::None, Success, 0, 0},
      {"command pipe: never ready (seven probe windows)", Lane::CommandPipe, PipeNeverReady, true, Stop::None,
       UnknownError, 211, 43000, Since::Start},
      {"command pipe: silent at a frame, silent run (its own 5 s)", Lane::CommandPipe, SilentAt("frame:1"), true,
       Stop::None, Timeout, 211, 5000},
      {"command pipe: '*' for ever, silent run", Lane::CommandPipe, NeverFinishes, true, Stop::None, Timeout, 211,
       kSilentRunWaitMs, Since::Configuring},
      {"command pipe: damaged answer to a query", Lane::CommandPipe,
       [](ScannerConfig& c) { c.corruptReplyTo = "?OSVer"; }, false, Stop::None, ParamError, 0, 0},
      {"command pipe: gone at a frame", Lane::CommandPipe, GoneAt("frame:1"), false, Stop::None, Timeout, 0, 0},
      {"command pipe: STOP while sending", Lane::CommandPipe, nullptr, false, Stop::Sending, UserBreak, 0, 0},

      // The upgrade request before the first block: a silent run that it
      // fails ends with 103 two seconds later; no block ran, so the result
      // is still the job's first ParamError.
      {"request: unanswered", Lane::Request, SilentAt("upgrade"), true, Stop::None, ParamError, 103, 2000,
       Since::Start},
      {"request: refused", Lane::Request,
       [](ScannerConfig& c) {
         c.upGradeAnswer = sim::UpgradeAnswer::Nak;
         c.strayAt = "upgrade";
         c.strayBytes = {0x15};
       },
       true, Stop::None, ParamError, 103, 2000},
      {"request: gone", Lane::Request, GoneAt("upgrade"), true, Stop::None, ParamError, 103, 2000, Since::Start},
      // STOP shows the outcome of the result at that moment: ParamError.
      {"request: STOP", Lane::Request, nullptr, false, Stop::Request, ParamError, 0, 0},

      // Identification after a successful upgrade. The final tick waits 1 s,
      // identifies (silent: four times 1.1 s, 100 ms apart; gone: once, then
      // the port no longer opens), sends the default-setting command (0.4 s,
      // then 2 s of scans), and closes the window 2 s later.
      {"identification: no fault", Lane::Ident, nullptr, true, Stop::None, Success, 300, 6000, Since::WorkerEnd},
      {"identification: silent", Lane::Ident, SilentAt("ident"), true, Stop::None, Success, 221, 10100,
       Since::WorkerEnd},
      {"identification: gone", Lane::Ident, GoneAt("ident"), true, Stop::None, Success, 221, 3500,
       Since::WorkerEnd},
  };
  return rows;
}

bool StopDue(Stop stop, CkVEXUgd* up, const sim::InProcessAdapter& link, int64_t sinceStart) {
  if (up == nullptr) return false;
  bool open = link.SerialOpen() || usbPipeOpen.load() != 0;
  switch (stop) {
    case Stop::None: return false;
    case Stop::Request: return open && link.Sessions().size() == 1;
    case Stop::Probing: return open && up->stage.load() == Probing;
    case Stop::Sending: return up->stage.load() == Sending && up->sentBytes.load() > 0;
    case Stop::Configuring: return up->stage.load() == Configuring;
    case Stop::AfterTwoMinutes: return sinceStart >= kTwoMinutes;
  }
  return false;
}

TEST(FaultMatrix, EveryProtocolEndsInTimeReportsAndLetsGo) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    LaneJob t(row.lane, row.fault, row.silent);
    ASSERT_TRUE(t.Ready());
    if (row.lane == Lane::Ident) t.usb.Show(sim::kUsbCom);
    UpgradeJob& job = t.job;
    HeadlessWindow& window = t.window;
    test::HookedClock& clock = t.clock;
    test::ProgramFolder& folder = t.folder;
    sim::VirtualScanner& scanner = *t.scanner;
    sim::InProcessAdapter& link = *t.link;
    const LaneSetup& lane = t.lane;

    // Watches the worker at each of its sleeps: when it reached
    // Configuring, and when STOP is due it holds it until STOP came.
    const int64_t start = NowMs();
    int64_t configuringAt = -1;
    std::mutex m;
    std::condition_variable held;
    bool holding = false;
    bool stopped = false;
    clock.SetHook([&] {
      CkVEXUgd* up = job.upgrader.load();
      if (configuringAt < 0 && up != nullptr && up->stage.load() == Configuring) configuringAt = NowMs();
      {
        std::lock_guard<std::mutex> lock(m);
        if (holding || stopped || !StopDue(row.stop, up, link, NowMs() - start)) return;
        holding = true;
      }
      held.notify_all();
      while (!up->userBreak.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });

    StartUpgrade(job);
    std::shared_ptr<WorkerContext> worker = job.workerThread;
    ASSERT_TRUE(worker);
    int64_t stopAt = -1;
    if (row.stop != Stop::None) {
      std::unique_lock<std::mutex> lock(m);
      ASSERT_TRUE(held.wait_for(lock, std::chrono::seconds(60), [&] { return holding; }));
      stopped = true;
      lock.unlock();
      stopAt = NowMs();
      StopUpgrade(job);
    }
    ASSERT_TRUE(WaitUntil([&] { return worker->exitCode.load() == kWorkerDone; })) << scanner.State();
    clock.SetHook(nullptr);
    const int64_t workerEnd = NowMs();
    OnMonitorTimer(job, kMonitorTimerId);  // the final tick (nothing after STOP)
    const int64_t end = row.since == Since::WorkerEnd ? NowMs() : workerEnd;

    // Result, the operator's text and the caller's exit code.
    EXPECT_EQ(job.result.load(), row.result);
    const std::string pane = window.GetText(ControlId::LogPane);
    if (row.exitCode == 103) {
      EXPECT_EQ(pane.find("UPGRADE BREAK"), std::string::npos) << pane;
    } else {
      EXPECT_EQ(Count(pane, Outcome(row.result, lane.port, folder.File("UpgradeLog.log"))), 1u) << pane;
    }
    if (row.silent) {
      EXPECT_EQ(silentExitCode.load(), row.exitCode);
    }
    EXPECT_EQ(window.IsClosed(), row.silent);

    // Time: from the last sign of life (or STOP) to the end.
    int64_t from = start;
    if (row.since == Since::DeviceByte) from = std::max(start, link.LastDeliveryMs());
    if (row.since == Since::Configuring) from = configuringAt;
    if (row.since == Since::WorkerEnd) from = workerEnd;
    if (stopAt >= 0) from = std::max(from, stopAt);
    ASSERT_GE(from, 0);
    EXPECT_GE(end - from, row.limitMs);
    EXPECT_LE(end - from, row.limitMs + 1000);

    // The log has its stamps (no block ran when the request failed or was
    // stopped: nothing then ends the log), and port and pipe are free.
    const std::string log = test::LoadFileText(folder.File("UpgradeLog.log"));
    EXPECT_EQ(log.rfind("===== Start: ", 0), 0u) << log;
    if (row.lane != Lane::Request) {
      EXPECT_NE(log.find("\r\n===== End: "), std::string::npos) << log;
    }
    EXPECT_FALSE(link.SerialOpen());
    EXPECT_EQ(usbPipeOpen.load(), 0);
    EXPECT_EQ(usbPipeHandle.load(), 0);
    AwaitStoppedWorkers(job);
    EXPECT_TRUE(job.retiredWorkers.empty());
  }
}

}  // namespace
}  // namespace tolvar
