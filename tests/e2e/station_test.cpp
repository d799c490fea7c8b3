// Several scanners at once: the station upgrading four virtual scanners of
// all three protocols, each its own pseudo-terminal and pipe socket at its own
// USB port path, two of them failing in their own ways; and a silent run that
// refuses to choose between two scanners.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "e2e/program_run.h"
#include "support/package_writer.h"
#include "support/temp_files.h"

namespace tolvar {
namespace {

using nlohmann::json;
using test::PackageWriter;
using test::PatternBytes;

class StationTest : public ProgramRun {
 protected:
  std::vector<std::string> Env() { return {"TOLVAR_USB_PIPE=" + root.File("pipes")}; }
};

// Identification texts: each scanner its own serial.
std::string Id(const char* model, const char* serial) {
  return std::string("TMS ") + model + " Tolvar Mobile Scanner Firmware Ver: 3.06.050 Serial: " + serial;
}

TEST_F(StationTest, FourScannersAtOnceEachGetsItsOwnBytesAndItsOwnOutcome) {
  // One file for all: a package whose engine suits the KD6452 (USB V1), the
  // KD6452(oCore) (text commands) and a scanner whose short identification
  // names no model (classic, the first proxy loader).
  const auto appl = PatternBytes(30000, 7);
  ASSERT_TRUE(PackageWriter().Block("appl", appl).Engine("KD6452(oCore)").Version("3.08.002")
                  .WriteTo(root.File("fw.kvx")));
  ASSERT_EQ(std::system(("'" + std::string(TOLVAR_VIRTUAL_SCANNER) + "' --make-loaders '" + prog + "'").c_str()), 0);
  const std::vector<std::string> after = {"--new-version", "3.08.002"};
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), after.begin(), after.end());
    return a;
  };
  Plug(1, with({"--loader", "classic", "--usb-com", "--id", "ABCDEFGHI015"}));
  Plug(2, with({"--loader", "command", "--usb-com", "--id", Id("KB6452 V1", "SER2")}));
  Plug(3, with({"--loader", "command", "--usb-com", "--id", Id("KB6452 V1", "SER3"), "--silent-at", "frame:2"}));
  Plug(4, with({"--loader", "usbv1", "--usb-com", "--id", Id("KD6452", "SER4"), "--gone-at", "v1data:2"}));

  RunResult r = RunWith({"--station", "--firmware", root.File("fw.kvx"), "--count", "4", "--json"}, 180, Env());
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 107) << r.err;

  // The station's summary, one object a scanner.
  std::map<std::string, json> byPath;
  std::istringstream lines(r.out);
  std::set<std::string> tagged;
  std::map<std::string, std::string> logs;  // shown when a scanner's outcome is not the one expected
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (j["event"] == "station_scanner") byPath[j["usb_path"]] = j;
    if (j["event"] == "log" && j.contains("usb_path")) logs[j["usb_path"]] += j.value("text", "");
    if (j.contains("usb_path") && j["event"] == "progress") tagged.insert(j["usb_path"].get<std::string>());
  }
  ASSERT_EQ(byPath.size(), 4u) << r.out;
  EXPECT_EQ(byPath["1-1.1"]["state"], "succeeded") << logs["1-1.1"];
  EXPECT_EQ(byPath["1-1.2"]["state"], "succeeded") << logs["1-1.2"];
  EXPECT_EQ(byPath["1-1.2"]["serial"], "SER2");
  EXPECT_EQ(byPath["1-1.2"]["version_after"], "3.08.002");
  EXPECT_EQ(byPath["1-1.3"]["state"], "failed");
  EXPECT_EQ(byPath["1-1.3"]["code"], 211);
  EXPECT_EQ(byPath["1-1.4"]["state"], "interrupted");
  EXPECT_EQ(tagged.size(), 4u) << "the runs' events carry their USB path";
  EXPECT_NE(r.err.find("2 succeeded, 1 failed, 1 interrupted."), std::string::npos) << r.err;

  // Each scanner got exactly its own bytes.
  UnplugAll();
  // (The classic protocol fills its last frame up.)
  const auto classic = test::LoadFileBytes(root.File("rec1/block0.bin")).value_or(std::vector<uint8_t>{});
  ASSERT_GE(classic.size(), appl.size());
  EXPECT_TRUE(std::equal(appl.begin(), appl.end(), classic.begin()));
  EXPECT_EQ(test::LoadFileBytes(root.File("rec2/block0.bin")).value_or(std::vector<uint8_t>{}), appl);
  EXPECT_NE(Received(1, "summary.txt").find("loader=classic"), std::string::npos);
  EXPECT_NE(Received(2, "summary.txt").find("loader=command"), std::string::npos);
  EXPECT_EQ(Received(3, "summary.txt").find("bytes=30000"), std::string::npos);

  // On record: four rows, the unplugged one interrupted.
  RunResult history = RunWith({"--history", "--json"});
  std::map<std::string, std::string> outcomes;
  std::istringstream rows(history.out);
  for (std::string line; std::getline(rows, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j["event"] == "record") outcomes[j["usb_path"]] = j["outcome"];
  }
  ASSERT_EQ(outcomes.size(), 4u) << history.out;
  EXPECT_EQ(outcomes["1-1.1"], "upgraded");
  EXPECT_EQ(outcomes["1-1.2"], "upgraded");
  EXPECT_EQ(outcomes["1-1.3"], "failed");
  EXPECT_EQ(outcomes["1-1.4"], "interrupted");
}

TEST_F(StationTest, WithTwoScannersAndNoPinNothingIsSentToEither) {
  WritePackage(PackageWriter().Block("appl", PatternBytes(9000, 2)).Engine("KD6415").Version("3.08.002"));
  WriteSettings("fw.kvx");
  Plug(1, {"--loader", "command", "--usb-com"});
  Plug(2, {"--loader", "command", "--usb-com"});
  RunResult r = RunWith({"-silent"}, 60, Env());
  ExpectExit(r, 106);
  EXPECT_NE(r.err.find("1-1.1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1-1.2"), std::string::npos) << r.err;
  UnplugAll();
  EXPECT_EQ(Received(1, "received.bin"), "");
  EXPECT_EQ(Received(2, "received.bin"), "");

  // Pinned, the run sees its scanner alone and upgrades it.
  Plug(1, {"--loader", "command", "--usb-com", "--new-version", "3.08.002"});
  Plug(2, {"--loader", "command", "--usb-com"});
  RunResult pinned = RunWith({"-silent", "--usb-path", "1-1.2"}, 60, Env());
  ExpectExit(pinned, 300);
  UnplugAll();
  EXPECT_EQ(Received(1, "received.bin"), "");
  EXPECT_NE(Received(2, "summary.txt").find("blocks 1"), std::string::npos);
}

}  // namespace
}  // namespace tolvar

namespace tolvar {
namespace {

// Ctrl-C: the first lets the running upgrades finish and starts no new one;
// the second stops them as STOP does.
TEST_F(StationTest, CtrlCFinishesThenStops) {
  ASSERT_TRUE(PackageWriter().Block("appl", PatternBytes(60000, 3)).Engine("KD6415").Version("3.08.002")
                  .WriteTo(root.File("fw.kvx")));
  struct Case {
    int interrupts;
    int code;
    const char* state;
  };
  for (const Case c : {Case{1, 0, "succeeded"}, Case{2, 107, "failed"}}) {
    SCOPED_TRACE(c.interrupts);
    // Paced as a serial line: the upgrade takes seconds.
    Plug(1, {"--loader", "command", "--usb-com", "--pace", "--new-version", "3.08.002"});
    Child station;
    StartProgram(station, {"--station", "--firmware", root.File("fw.kvx"), "--json"});
    for (int i = 0; i < 3000 && Out().find("\"phase\":\"sending\"") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(Out().find("\"phase\":\"sending\""), std::string::npos) << Out();
    for (int i = 0; i < c.interrupts; ++i) {
      station.Signal(SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const std::optional<int> status = station.Wait(120);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.code) << Out();
    const std::string out = Out();
    EXPECT_NE(out.find("\"state\":\"" + std::string(c.state) + "\""), std::string::npos) << out;
    if (c.interrupts == 2) {
      EXPECT_NE(out.find("\"code\":210"), std::string::npos) << out;  // the run was stopped
    }
    UnplugAll();
  }
}

}  // namespace
}  // namespace tolvar
