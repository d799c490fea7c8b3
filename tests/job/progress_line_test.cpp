// The progress line: its text, its refresh on the virtual clock, how it
// keeps out of the log text's way on a shared screen, and a silent job's
// standard output with and without it.
#include "job/progress_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "job/monitor.h"
#include "job/upgrade_job.h"
#include "job/upgrade_worker.h"
#include "job/worker_context.h"
#include "platform/clock.h"
#include "protocols/upgrader.h"
#include "support/process_state.h"
#include "support/temp_files.h"
#include "window/headless_window.h"

namespace tolvar {
namespace {

// What a terminal would have been sent, and how it looks to the line.
struct Screen {
  bool terminal = true;
  bool sharedWithOutput = false;
  int columns = 80;
  std::vector<std::string> writes;
};

class FakeTerminal final : public ProgressTerminal {
 public:
  explicit FakeTerminal(Screen& screen) : screen_(screen) {}
  bool IsTerminal() override { return screen_.terminal; }
  bool SharesScreenWithOutput() override { return screen_.sharedWithOutput; }
  int Columns() override { return screen_.columns; }
  void Write(const std::string& bytes) override { screen_.writes.push_back(bytes); }

 private:
  Screen& screen_;
};

const std::string kErase = "\r\033[K";
std::string Drawn(const std::string& text) { return "\r" + text + "\033[K"; }

TEST(FormatProgress, PercentSizesRateAndTimeLeft) {
  struct Case {
    int64_t sent, total, sinceStart, elapsedMs;
    const char* text;
  } cases[] = {
      {0, 3145728, 0, 0, "  0%  0 B of 3.0 MiB"},
      {1000, 3000, 1000, 999, " 33%  1000 B of 2.9 KiB"},  // no rate within the first second
      {1572864, 3145728, 1572864, 128000, " 50%  1.5 MiB of 3.0 MiB  12.0 KiB/s  2:08 left"},
      {1000, 3000, 1000, 1600, " 33%  1000 B of 2.9 KiB  625 B/s  0:04 left"},  // 3.2 s left, rounded up
      // The rate counts only what was sent since the block's sending began.
      {600000, 1000000, 100000, 10000, " 60%  585.9 KiB of 976.6 KiB  9.8 KiB/s  0:40 left"},
      {500, 1000, 0, 5000, " 50%  500 B of 1000 B  0 B/s"},  // stalled: no time left to tell
      {1048576, 104857600, 1048576, 1000000, "  1%  1.0 MiB of 100.0 MiB  1.0 KiB/s  27:30:00 left"},
      {2048, 2048, 2048, 2000, "100%  2.0 KiB of 2.0 KiB  1.0 KiB/s  0:00 left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatProgress(c.sent, c.total, c.sinceStart, c.elapsedMs), c.text)
        << c.sent << " of " << c.total << " after " << c.elapsedMs << " ms";
  }
}

class ProgressLineTest : public ::testing::Test {
 protected:
  // Runs the line's echo around `text` and notes where the echo came.
  void Output(const std::string& text) {
    line.AroundOutput(text, [&] { screen.writes.push_back("<echo>"); });
  }
  std::vector<std::string> Take() { return std::exchange(screen.writes, {}); }

  VirtualClock clock{0};
  ScopedProcessClock useClock{clock};
  Screen screen;
  ProgressLine line{std::make_unique<FakeTerminal>(screen)};
};

TEST_F(ProgressLineTest, RedrawsAtMostEveryQuarterSecondAndStartsTheRateAfreshEachBlock) {
  struct Step {
    int advanceMs;
    int64_t sent;  // -1: End()
    std::vector<std::string> writes;
  } steps[] = {
      {0, 0, {Drawn("  0%  0 B of 4.0 KiB")}},
      {100, 512, {}},
      {150, 1024, {Drawn(" 25%  1.0 KiB of 4.0 KiB")}},
      {240, 1536, {}},
      {510, 2048, {Drawn(" 50%  2.0 KiB of 4.0 KiB  2.0 KiB/s  0:01 left")}},
      {0, -1, {kErase}},
      {0, -1, {}},  // nothing left to erase
      // The next block: drawn at once, its rate from its own start.
      {2000, 0, {Drawn("  0%  0 B of 4.0 KiB")}},
      {1000, 1024, {Drawn(" 25%  1.0 KiB of 4.0 KiB  1.0 KiB/s  0:03 left")}},
      // Counts that start again without an end are a new block too.
      {1000, 512, {Drawn(" 12%  512 B of 4.0 KiB")}},
  };
  int index = 0;
  for (const Step& s : steps) {
    clock.Advance(s.advanceMs);
    if (s.sent < 0) {
      line.End();
    } else {
      line.Update(s.sent, 4096);
    }
    EXPECT_EQ(Take(), s.writes) << "step " << index;
    ++index;
  }
}

TEST_F(ProgressLineTest, NothingAtAllWhenStandardErrorIsNoTerminal) {
  screen.terminal = false;
  Output("data retrieved from device.\r\nSending data ....");
  for (int i = 0; i < 10; ++i) {
    line.Update(i * 100, 1000);
    clock.Advance(1000);
  }
  Output(".");
  line.End();
  EXPECT_EQ(Take(), (std::vector<std::string>{"<echo>", "<echo>"}));  // the log text still goes out
}

TEST_F(ProgressLineTest, OnTheLogsScreenItTakesALineBelowTheLogAndLeavesTheCursorWhereTheLogEnds) {
  screen.sharedWithOutput = true;
  const std::string bar = Drawn("  0%  0 B of 2.0 KiB");
  Output("data retrieved from device.\r\nSending data ....");
  EXPECT_EQ(Take(), std::vector<std::string>{"<echo>"});
  line.Update(0, 2048);
  EXPECT_EQ(Take(), std::vector<std::string>{"\r\n" + bar});
  Output(".");
  EXPECT_EQ(Take(), (std::vector<std::string>{kErase + "\033[A\033[17C", "<echo>", "\r\n" + bar}));
  line.End();
  EXPECT_EQ(Take(), std::vector<std::string>{kErase + "\033[A\033[18C"});
  Output("100%!\r\nUpdating device");
  EXPECT_EQ(Take(), std::vector<std::string>{"<echo>"});

  // Below a finished log line it needs no line of its own.
  Output("\r\n");
  Take();
  line.Update(0, 2048);
  line.End();
  EXPECT_EQ(Take(), (std::vector<std::string>{bar, kErase}));
}

TEST_F(ProgressLineTest, StaysWithinTheTerminalsWidth) {
  screen.sharedWithOutput = true;
  screen.columns = 20;
  Output(std::string(25, 'x'));  // the log's line wraps: it ends in column 5
  Take();
  line.Update(0, 2048);
  line.End();
  EXPECT_EQ(Take(), (std::vector<std::string>{"\r\n" + Drawn("  0%  0 B of 2.0 Ki"), kErase + "\033[A\033[5C"}));
}

// A silent job on a headless window; the test plays the worker.
struct PlayedJob {
  explicit PlayedJob(Screen& screen) {
    job.window = &window;
    job.silent = 1;
    job.settings.port = 4;
    job.blockCount = 1;
    job.currentBlock = 0;
    job.finishedBlock = 0;
    job.workerThread = worker;
    job.workerRunning = 1;
    job.upgrader = &up;
    job.progress.UseTerminal(std::make_unique<FakeTerminal>(screen));
    window.StartTimer(kMonitorTimerId, kMonitorPeriodMs);
    job.timerId = kMonitorTimerId;
  }
  ~PlayedJob() {
    job.workerThread.reset();
    job.upgrader = nullptr;
  }
  void At(int stage) {
    up.stage = stage;
    OnMonitorTimer(job, kMonitorTimerId);
  }
  // Probing, then 10 000 bytes over two seconds of 10 ms ticks.
  void Send() {
    At(Probing);
    up.totalBytes = 10000;
    for (int i = 0; i <= 200; ++i) {
      up.sentBytes = i * 50;
      At(Sending);
      SleepMs(10);
    }
  }

  HeadlessWindow window;
  UpgradeJob job;
  std::shared_ptr<WorkerContext> worker = std::make_shared<WorkerContext>();
  CkVEXUgd up;
};

TEST(ProgressLineInASilentJob, StandardOutputIsTheSameByteForByteWithOrWithoutIt) {
  test::SavedProcessValues saved;
  test::ProgramFolder folder;  // the upgrade log
  VirtualClock clock;
  ScopedProcessClock useClock(clock);
  enum class End { WorkerEnds, Stop };
  for (End end : {End::WorkerEnds, End::Stop}) {
    SCOPED_TRACE(end == End::Stop ? "STOP" : "the worker ends");
    std::string out[2];
    for (bool terminal : {false, true}) {
      Screen screen;
      screen.terminal = terminal;
      screen.sharedWithOutput = true;
      PlayedJob played(screen);
      testing::internal::CaptureStdout();
      played.Send();
      if (end == End::WorkerEnds) {
        played.At(Configuring);
        played.At(Finished);
        played.job.result = Timeout;
        played.job.upgrader = nullptr;
        played.worker->exitCode = kWorkerDone;
        OnMonitorTimer(played.job, kMonitorTimerId);
      } else {
        played.worker->exitCode = kWorkerDone;  // it ended on the break at once
        StopUpgrade(played.job);
      }
      out[terminal] = testing::internal::GetCapturedStdout();
      if (!terminal) {
        EXPECT_TRUE(screen.writes.empty());
        continue;
      }
      // Drawn every 250 ms from the first sending tick to the last...
      int draws = 0;
      for (const auto& w : screen.writes) draws += w.find('%') != std::string::npos;
      EXPECT_EQ(draws, 9);
      EXPECT_NE(std::find(screen.writes.begin(), screen.writes.end(),
                          Drawn("100%  9.8 KiB of 9.8 KiB  4.9 KiB/s  0:00 left")),
                screen.writes.end());
      // ...and gone, the cursor back at the log's end, when the block or job ended.
      ASSERT_FALSE(screen.writes.empty());
      EXPECT_EQ(screen.writes.back(), kErase + "\033[A\033[17C");
    }
    EXPECT_NE(out[0].find("Sending data ...."), std::string::npos) << out[0];
    EXPECT_EQ(out[1], out[0]);
  }
}

}  // namespace
}  // namespace tolvar
