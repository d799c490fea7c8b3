/*
 * Drives SendUpgradeRequest against simulated scanners and checks what reached the wire. The first
 * test runs a table of outcomes on a VirtualScanner reached through an InProcessAdapter on port 7.
 * For each row it compares the return code and the exact bytes written against the framed
 * ~upGrade~ and ~upDate~ commands. The second test uses a ScriptedDevice kept streaming and a
 * HookedClock whose hook raises userBreak at a chosen virtual time. It bounds how long the request
 * took and checks that nothing was written.
 */
#include "discovery/upgrade_request.h"

#include <gtest/gtest.h>

#include "protocols/dictate_frame.h"
#include "protocols/upgrader.h"
#include "sim/adapters/in_process.h"
#include "sim/virtual_scanner.h"
#include "support/hooked_clock.h"
#include "support/process_state.h"
#include "support/scripted_device.h"

namespace tolvar {
namespace {

using sim::UpgradeAnswer;

// One row: how the simulated scanner answers ~upGrade~, where it stays silent or answers with the
// stray byte (empty: nowhere), the port asked for, the expected return, and whether ~upDate~ must
// follow on the wire.
struct RequestCase {
  const char* name;
  UpgradeAnswer upGrade;
  std::string silentAt, strayAt;
  int port;
  int result;
  bool upDateSent;
};

TEST(SendUpgradeRequest, Outcomes) {
  const RequestCase cases[] = {
      {"~upGrade~ acknowledged", UpgradeAnswer::Ack, "", "", 7, 1, false},
      {"~upGrade~ refused, ~upDate~ acknowledged", UpgradeAnswer::Nak, "", "", 7, 0, true},
      {"~upGrade~ ignored, ~upDate~ acknowledged", UpgradeAnswer::Ignore, "", "", 7, 0, true},
      {"port cannot open", UpgradeAnswer::Ack, "", "", 8, -1, false},
      {"no answer at all", UpgradeAnswer::Ack, "upgrade", "", 7, -2, true},
      {"~upDate~ answered with another byte", UpgradeAnswer::Ignore, "", "upgrade", 7, -3, true},
  };
  // The framed commands the request must write; the size checks pin the framing, so a change in
  // DictateFrame fails here and not as a puzzling byte mismatch in every row below.
  const std::vector<uint8_t> upGrade = DictateFrame("~upGrade~");
  const std::vector<uint8_t> upDate = DictateFrame("~upDate~");
  ASSERT_EQ(upGrade.size(), 14u);
  ASSERT_EQ(upDate.size(), 13u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::VirtualTime t;
    sim::ScannerConfig config;
    config.upGradeAnswer = c.upGrade;
    config.silentAt = c.silentAt;
    config.strayAt = c.strayAt;
    config.strayBytes = {0x15};
    sim::VirtualScanner scanner(config);
    // Only port 7 is linked to the scanner, so the row asking for port 8 cannot open it and
    // expects no bytes at all.
    sim::InProcessAdapter link(scanner, 7);

    EXPECT_EQ(SendUpgradeRequest(c.port, 115200), c.result);
    std::vector<uint8_t> expected;
    // Expected bytes follow the request's order: ~upGrade~ whenever the port opened, then ~upDate~
    // appended only in rows where the first answer did not settle the request.
    if (c.port == 7) expected = upGrade;
    if (c.upDateSent) expected.insert(expected.end(), upDate.begin(), upDate.end());
    EXPECT_EQ(link.Written(), expected);
    // Whatever the outcome, the request must leave the port closed.
    EXPECT_FALSE(link.SerialOpen());
  }
}

// A port that never falls silent before the request: on the worker, STOP
// ends the request (-4); a silent run gives the port up after its limit (-1).
TEST(SendUpgradeRequest, PortThatNeverFallsSilent) {
  // stopAtMs and the bounds are virtual milliseconds after t0; minMs and maxMs bracket how long
  // SendUpgradeRequest took.
  struct Case {
    const char* name;
    int silentRun;
    int stopAtMs;  // -1: nobody stops it
    int result;
    int minMs, maxMs;
  };
  // The request waits 10 ms before it opens the port, and closing the port
  // drains it for at most 200 ms more.
  const Case cases[] = {
      {"stopped", 0, 600000, -4, 600000, 600000 + 220},
      {"silent run", 1, -1, -1, kSilentRunWaitMs, kSilentRunWaitMs + 220},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HookedClock clock;
    ScopedProcessClock useClock(clock);
    test::ScriptedDevice device;
    // A stream far longer than either case's limit keeps the port busy for the whole request.
    device.streamMs = 1000000;
    CkVEXUgd up;
    up.silentRun = c.silentRun;
    const int64_t t0 = NowMs();
    // Sets userBreak once virtual time reaches stopAtMs after t0; with stopAtMs at -1 the hook
    // never sets it.
    clock.SetHook([&] {
      if (c.stopAtMs >= 0 && NowMs() - t0 >= c.stopAtMs) up.userBreak = 1;
    });
    EXPECT_EQ(SendUpgradeRequest(test::ScriptedDevice::kPort, 115200, &up), c.result);
    // Removed so the NowMs reads below do not run the hook again.
    clock.SetHook(nullptr);
    EXPECT_GE(NowMs() - t0, c.minMs);
    EXPECT_LE(NowMs() - t0, c.maxMs);
    // Whether stopped or given up, a port that never fell silent gets no bytes written to it.
    EXPECT_TRUE(device.Written().empty());
    EXPECT_FALSE(device.SerialOpen());
  }
}

}  // namespace
}  // namespace tolvar
