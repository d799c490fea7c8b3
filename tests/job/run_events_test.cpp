// The run's events: the bus itself, and whole jobs against the in-process
// virtual scanner in virtual time with the monitor ticking every 10 ms of it,
// where what a reader sees (phases, progress, outcome) must agree with what
// the log pane shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <mutex>
#include <variant>

#include "job/job_lanes.h"
#include "job/monitor.h"
#include "job/run_events.h"
#include "job/upgrade_job.h"
#include "job/upgrade_worker.h"
#include "job/worker_context.h"
#include "window/headless_window.h"

namespace tolvar {
namespace {

TEST(RunEvents, ReadersGetEveryEventInOrderUntilTheyLeave) {
  RunEvents events;
  EXPECT_FALSE(events.Listening());
  bool built = false;
  events.EmitIf([&] {
    built = true;
    return LogText{"nobody", true};
  });
  EXPECT_FALSE(built) << "an event was built with nobody listening";

  std::vector<std::string> first, second;
  const int a = events.Subscribe([&](const RunEvent& e) { first.push_back(std::get<LogText>(e).text); });
  events.Subscribe([&](const RunEvent& e) { second.push_back(std::get<LogText>(e).text); });
  events.Emit(LogText{"one", true});
  events.Unsubscribe(a);
  events.Emit(LogText{"two", false});
  EXPECT_EQ(first, std::vector<std::string>{"one"});
  EXPECT_EQ(second, (std::vector<std::string>{"one", "two"}));
}

TEST(RunEvents, AQueuedReaderGetsThemThroughItsQueue) {
  RunEvents events;
  std::vector<std::function<void()>> queue;
  std::vector<int> seen;
  events.Subscribe(Queued([&](std::function<void()> task) { queue.push_back(std::move(task)); },
                          [&](const RunEvent& e) { seen.push_back(std::get<BlockFinished>(e).block); }));
  events.Emit(BlockFinished{0, 2, BlockDone});
  events.Emit(BlockFinished{1, 2, Success});
  EXPECT_TRUE(seen.empty());  // nothing on the emitting thread
  ASSERT_EQ(queue.size(), 2u);
  for (auto& task : queue) task();
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
}

// The log pane's text as a reader rebuilds it from the log events.
std::string PaneFrom(const std::vector<RunEvent>& events) {
  std::string pane;
  for (const RunEvent& e : events) {
    const auto* log = std::get_if<LogText>(&e);
    if (!log) continue;
    if (!log->append) {
      pane = log->text;
      continue;
    }
    if (static_cast<int>(pane.size()) > MainView::kLogLimit) pane.clear();
    pane += log->text;
  }
  return pane;
}

template <typename T>
std::vector<T> All(const std::vector<RunEvent>& events) {
  std::vector<T> out;
  for (const RunEvent& e : events) {
    if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
  }
  return out;
}

using P = UpgradePhase;

}  // namespace

// Names a phase in failure messages.
void PrintTo(UpgradePhase phase, std::ostream* os) { *os << PhaseName(phase); }

namespace {

struct JobRow {
  const char* name;
  Lane lane;
  std::function<void(sim::ScannerConfig&)> fault;  // nullptr: none
  int result;
  std::vector<UpgradePhase> phases;
};

const std::vector<JobRow>& JobRows() {
  static const std::vector<JobRow> rows = {
      {"classic", Lane::Classic, nullptr, Success,
       {P::WaitingForLoader, P::ProxyLoader, P::Sending, P::Erasing, P::Programming, P::Restarting}},
      {"USB V1 on the data pipe", Lane::UsbV1Pipe, nullptr, Success,
       {P::WaitingForLoader, P::Sending, P::Programming, P::Restarting}},
      {"text commands on a COM port", Lane::CommandCom, nullptr, Success,
       {P::WaitingForLoader, P::Sending, P::Programming, P::Configuring, P::Restarting}},
      {"classic, the scanner falls silent at a frame", Lane::Classic,
       [](sim::ScannerConfig& c) { c.silentAt = "frame:2"; }, Timeout,
       {P::WaitingForLoader, P::ProxyLoader, P::Sending}},
      {"text commands, every answer to a frame is a rejection", Lane::CommandCom,
       [](sim::ScannerConfig& c) {
         c.rejectFrame = 2;
         c.rejectTimes = 1000;
       },
       TooManyErrors, {P::WaitingForLoader, P::Sending}},
  };
  return rows;
}

TEST(RunEventsOfAJob, PhasesProgressAndOutcomeAgreeWithTheLogPane) {
  for (const JobRow& row : JobRows()) {
    SCOPED_TRACE(row.name);
    LaneJob t(row.lane, row.fault, false);  // the scanner does not come back after its restart
    ASSERT_TRUE(t.Ready());
    UpgradeJob& job = t.job;
    HeadlessWindow& window = t.window;

    std::mutex m;
    std::vector<RunEvent> events;
    job.events.Subscribe([&](const RunEvent& e) {
      std::lock_guard<std::mutex> lock(m);
      events.push_back(e);
    });
    // The monitor's timer, on virtual time: a tick for every 10 ms that
    // passed, run while the worker sleeps.
    int64_t nextTick = NowMs();
    t.clock.SetHook([&] {
      if (NowMs() < nextTick) return;
      nextTick = NowMs() + kMonitorPeriodMs;
      OnMonitorTimer(job, kMonitorTimerId);
    });

    StartUpgrade(job);
    std::shared_ptr<WorkerContext> worker = job.workerThread;
    ASSERT_TRUE(worker);
    ASSERT_TRUE(WaitUntil([&] { return worker->exitCode.load() == kWorkerDone; })) << t.scanner->State();
    t.clock.SetHook(nullptr);
    OnMonitorTimer(job, kMonitorTimerId);  // the final tick
    ASSERT_EQ(job.result.load(), row.result);

    std::lock_guard<std::mutex> lock(m);
    // The job starts with JobStarted and ends with its outcome.
    ASSERT_FALSE(events.empty());
    auto started = std::find_if(events.begin(), events.end(),
                                [](const RunEvent& e) { return std::holds_alternative<JobStarted>(e); });
    ASSERT_NE(started, events.end());
    EXPECT_EQ(std::find_if(events.begin(), started,
                           [](const RunEvent& e) { return std::holds_alternative<PhaseChanged>(e); }),
              started);
    ASSERT_TRUE(std::holds_alternative<Outcome>(events.back()));

    // The phases, in order.
    std::vector<UpgradePhase> phases;
    for (const PhaseChanged& p : All<PhaseChanged>(events)) phases.push_back(p.phase);
    EXPECT_EQ(phases, row.phases);

    // Progress only grows, and ends at the total when every byte went.
    const std::vector<Progress> progress = All<Progress>(events);
    ASSERT_FALSE(progress.empty());
    for (size_t i = 1; i < progress.size(); ++i) {
      EXPECT_GE(progress[i].jobSent, progress[i - 1].jobSent) << "at " << i;
      EXPECT_LE(progress[i].jobSent, progress[i].jobTotal) << "at " << i;
    }
    const Progress& last = progress.back();
    EXPECT_FALSE(last.sending);
    EXPECT_EQ(window.Progress(ControlId::ProgressBar), last.percent);
    if (row.result == Success) {
      EXPECT_EQ(last.jobSent, last.jobTotal);
      EXPECT_GE(last.jobTotal, static_cast<int64_t>(t.lane.blockBytes));
      EXPECT_EQ(last.percent, 100);
    } else {
      EXPECT_LT(last.jobSent, last.jobTotal);
    }

    // The block's end and the outcome carry what the log pane shows.
    const std::vector<BlockFinished> blocks = All<BlockFinished>(events);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].result, row.result);
    const Outcome& outcome = std::get<Outcome>(events.back());
    EXPECT_EQ(outcome.result, row.result);
    EXPECT_EQ(outcome.exitCode, silentExitCode.load());
    EXPECT_EQ(outcome.exitCode, row.result == Success ? 220 : 211);
    EXPECT_TRUE(outcome.newVersion.empty());
    EXPECT_GT(outcome.durationMs, 0);
    const std::string pane = window.GetText(ControlId::LogPane);
    ASSERT_FALSE(outcome.text.empty());
    EXPECT_NE(pane.find(outcome.text), std::string::npos) << pane;
    EXPECT_EQ(PaneFrom(events), pane);
    EXPECT_EQ(window.GetText(ControlId::Flash), "FLASH");
  }
}

}  // namespace
}  // namespace tolvar
