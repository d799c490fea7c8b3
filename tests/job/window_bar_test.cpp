// The progress bar's own line and the busy state, as the window reader makes
// them from the run's progress events, on the virtual clock.
#include "job/window_reader.h"

#include <gtest/gtest.h>

#include "support/process_state.h"
#include "window/headless_window.h"

namespace tolvar {
namespace {

Progress Sending(int block, int count, int64_t sent, int64_t total) {
  Progress p;
  p.block = block;
  p.blockCount = count;
  p.blockSent = sent;
  p.blockTotal = total;
  p.percent = static_cast<int>(sent * 100 / total);
  p.sending = true;
  return p;
}

Progress Writing(UpgradePhase phase, int limitMs, int64_t leftMs, bool perSign = false) {
  Progress p;
  p.blockCount = 2;
  p.percent = 100;
  p.writingFlash = true;
  p.flashPhase = phase;
  p.flashLimitMs = limitMs;
  p.flashLimitPerSign = perSign;
  p.flashLeftMs = leftMs;
  return p;
}

TEST(WindowBar, BlockPercentageAndTimeLeftThenTheFlashWritingAsBusy) {
  test::VirtualTime time;
  HeadlessWindow window;
  UpgradeJob job;
  job.window = &window;
  auto bar = [&] { return window.GetText(ControlId::ProgressBar); };

  job.events.Emit(JobStarted{2});
  job.events.Emit(Sending(0, 2, 0, 40000));
  EXPECT_EQ(bar(), "Block 1 of 2 \u00b7 0%");
  SleepMs(2000);
  job.events.Emit(Sending(0, 2, 10000, 40000));  // 10000 bytes in 2 s: 6 s for the rest
  EXPECT_EQ(bar(), "Block 1 of 2 \u00b7 25% \u00b7 0:06 left");
  EXPECT_EQ(window.Progress(ControlId::ProgressBar), 25);
  EXPECT_FALSE(window.IsBusy());

  job.events.Emit(Writing(UpgradePhase::Erasing, 2000, 81500, true));
  EXPECT_EQ(bar(), "Block 1 of 2 \u00b7 erasing the flash \u00b7 up to 1:22 left");
  job.events.Emit(Writing(UpgradePhase::Erasing, 35000, 30500));
  EXPECT_EQ(bar(), "Block 1 of 2 \u00b7 erasing the flash (limit 0:35) \u00b7 up to 0:31 left");
  EXPECT_TRUE(window.IsBusy());
  job.events.Emit(Writing(UpgradePhase::Programming, 80000, 52000));
  EXPECT_EQ(bar(), "Block 1 of 2 \u00b7 writing the flash (limit 1:20) \u00b7 up to 0:52 left");
  EXPECT_EQ(window.Progress(ControlId::ProgressBar), 100);

  // The next block starts its own count and its own rate.
  job.events.Emit(Sending(1, 2, 0, 1000));
  EXPECT_EQ(bar(), "Block 2 of 2 \u00b7 0%");
  EXPECT_FALSE(window.IsBusy());
  SleepMs(500);
  job.events.Emit(Sending(1, 2, 500, 1000));  // under a second: no time left yet
  EXPECT_EQ(bar(), "Block 2 of 2 \u00b7 50%");

  job.events.Emit(Outcome{Success, 300, "OK", "", 9000});
  EXPECT_EQ(bar(), "");
  EXPECT_FALSE(window.IsBusy());
}

}  // namespace
}  // namespace tolvar
