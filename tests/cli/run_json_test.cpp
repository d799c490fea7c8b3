// A run's events as JSON and back: what a station reads of its runs is what
// they reported.
#include "cli/run_json.h"

#include <gtest/gtest.h>

#include "protocols/upgrade_result.h"

namespace tolvar {
namespace {

// Each event goes to JSON, gets its name written under "event", is read back and goes to JSON
// again. The two JSON objects and the two names must match, so a field lost in either direction
// fails the row.
TEST(RunJson, EveryEventComesBackAsItWent) {
  Progress progress;
  progress.block = 1;
  progress.blockCount = 2;
  progress.blockSent = 300;
  progress.blockTotal = 1000;
  progress.jobSent = 1300;
  progress.jobTotal = 2000;
  progress.percent = 30;
  progress.sending = true;
  // Most fields are set away from their defaults, so a field the reader drops or confuses changes
  // the second JSON.
  const RunEvent events[] = {
      ScannerFound{"COM65", "/dev/ttyACM0", UsbMode::DataPipe, "1-1.3"},
      ScannerIdentified{"KD6415", "KD6415", "3.06.050", "SIM1", "KD6415 ... Firmware Ver: 3.06.050"},
      ScannerNotIdentified{"no usable reply"},
      FileChecked{FileVerdict::Doubtful, "fw.bin", false, "", "", "", "", "KH630"},
      JobStarted{2},
      PhaseChanged{UpgradePhase::Programming, 1, 2},
      progress,
      BlockFinished{0, 2, BlockDone},
      LogText{"\r\nNext Block! Probing.", true},
      Outcome{Success, 300, "OK!", "3.08.002", 12345},
  };
  for (const RunEvent& event : events) {
    std::string name;
    Json line = EventJson(event, name);
    SCOPED_TRACE(name);
    // EventJson hands the name back separately, but EventFromJson reads it from the "event" field,
    // so the field is added before reading back.
    line["event"] = name;
    const std::optional<RunEvent> back = EventFromJson(line);
    ASSERT_TRUE(back.has_value());
    std::string again;
    EXPECT_EQ(EventJson(*back, again), EventJson(event, name));
    EXPECT_EQ(again, name);
  }
}

// "start" and "result" lines, an unknown phase word, and JSON that is not an object all parse but
// give no event.
TEST(RunJson, LinesThatAreNoEventOfARun) {
  for (const char* text : {R"({"event":"start","schema":1})", R"({"event":"result","code":0})",
                           R"({"event":"phase","phase":"no such phase"})", R"([1,2])", R"("text")"}) {
    EXPECT_FALSE(EventFromJson(Json::parse(text)).has_value()) << text;
  }
  // Missing or mistyped fields read as empty, never throw.
  const std::optional<RunEvent> odd = EventFromJson(Json::parse(R"({"event":"progress","job_sent":"x"})"));
  ASSERT_TRUE(odd.has_value());
  // A string where job_sent expects a number reads as 0.
  EXPECT_EQ(std::get<Progress>(*odd).jobSent, 0);
}

}  // namespace
}  // namespace tolvar
