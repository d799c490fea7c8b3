/*
 * Checks that a VirtualClock installed through ScopedProcessClock makes SleepMs move NowMs ahead
 * at once (60 000 plus 5 gives exactly 60 005 in under a real second), that the real clock comes
 * back when the scope ends, and that RealClock really waits.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace tolvar {
namespace {

TEST(VirtualClock, SleepAdvancesTimeWithoutWaiting) {
  VirtualClock clock(0);
  ScopedProcessClock use(clock);
  auto realStart = RealClock().NowMs();
  SleepMs(60'000);
  SleepMs(5);
  EXPECT_EQ(NowMs(), 60'005);
  EXPECT_LT(RealClock().NowMs() - realStart, 1000);
}

TEST(VirtualClock, ProcessClockReturnsToRealClock) {
  {
    VirtualClock clock(7);
    ScopedProcessClock use(clock);
    EXPECT_EQ(NowMs(), 7);
  }
  EXPECT_GT(NowMs(), 1000);
}

TEST(RealClock, SleepWaits) {
  RealClock clock;
  auto t0 = clock.NowMs();
  clock.SleepMs(20);
  EXPECT_GE(clock.NowMs() - t0, 19);
}

}  // namespace
}  // namespace tolvar
