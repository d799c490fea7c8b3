// The recorder fed a run's events as the job emits them: the row it keeps
// for runs that end well, badly, early or in a row in the window; a record
// that cannot be written; the copies of the upgrade log per scanner.
#include "record/run_recorder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "package/file_digest.h"
#include "protocols/upgrade_result.h"
#include "record/log_copies.h"
#include "record/record_support.h"
#include "record/record_time.h"
#include "support/temp_files.h"

namespace tolvar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSerial = "S1234567";
constexpr const char* kLogText = "10:00:01 probing\r\n10:00:09 block 1 sent\r\n";

// A scratch station: the database, the chosen file, the upgrade log the run
// writes and the folder its copies go to.
class Station : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::SaveFileBytes(folder_.File("KD6415_306100.pkg"), std::vector<uint8_t>(3000, 0x5A)));
  }

  RecorderSetup Setup(const std::string& kind = "silent") {
    RecorderSetup s;
    s.kind = kind;
    s.programVersion = "3.3";
    s.host = "bench-7";
    s.databasePath = Db();
    const std::string folder = folder_.path();
    s.filePath = [folder](const std::string& name) { return folder + "/" + name; };
    s.upgradeLog = folder_.File("UpgradeLog.log");
    s.logFolder = folder_.File("state");
    return s;
  }
  std::string Db() const { return folder_.File("upgrades.sqlite"); }
  std::string CopiesOf(const std::string& serialFolder) const { return folder_.File("state/logs/" + serialFolder); }
  // The upgrader writes its log during the job.
  void WriteLog() { ASSERT_TRUE(test::SaveFileBytes(folder_.File("UpgradeLog.log"), Bytes(kLogText))); }
  static std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

  // What identification and the readiness check say before FLASH.
  static void Identify(RunEvents& events, const std::string& serial = kSerial) {
    events.Emit(ScannerFound{"COM65", "/dev/ttyACM0", UsbMode::Com, "1-1.3"});
    events.Emit(LogText{"Obtaining the device information...", false});
    events.Emit(ScannerIdentified{"KD6415", "KD6415-SR", "306044", serial, "KD6415 306044"});
    events.Emit(
        FileChecked{FileVerdict::Suits, "KD6415_306100.pkg", true, "306100", "R2", "KH47", "KD6415", "KD6415-SR"});
  }
  // A job of two blocks that ends with `outcome` after sending `sentBlocks`
  // of them: the worker's events on a thread of its own, the monitor's here.
  void Job(RunEvents& events, int sentBlocks, const Outcome& outcome) {
    std::thread worker([&] {
      events.Emit(JobStarted{2});
      events.Emit(PhaseChanged{UpgradePhase::WaitingForLoader, 0, 2});
    });
    worker.join();
    WriteLog();
    for (int block = 0; block < sentBlocks; ++block) {
      for (int64_t sent : {0, 500, 1000}) {
        events.Emit(Progress{block, 2, sent, 1000, block * 1000 + sent, 2000, static_cast<int>(sent / 10), true});
      }
      std::thread([&] { events.Emit(BlockFinished{block, 2, block + 1 < 2 ? BlockDone : Success}); }).join();
    }
    if (sentBlocks < 2) events.Emit(Progress{sentBlocks, 2, 400, 1000, sentBlocks * 1000 + 400, 2000, 40, true});
    events.Emit(Progress{sentBlocks, 2, 0, 1000, 0, 2000, 0, false});  // the bar's end: no bytes
    events.Emit(LogText{outcome.text, true});
    events.Emit(outcome);
  }

  test::ScratchFolder folder_;
};

struct RunCase {
  const char* name;
  const char* kind;
  int sentBlocks;
  Outcome outcome;
  int exitCode;  // as the row keeps it
  const char* word;
  int64_t bytes;
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class FinishedRuns : public Station, public ::testing::WithParamInterface<RunCase> {};

TEST_P(FinishedRuns, TheRowHoldsTheRun) {
  const RunCase& c = GetParam();
  const int64_t before = std::time(nullptr);
  {
    RunRecorder recorder(Setup(c.kind));
    RunEvents events;
    events.Subscribe(recorder.Reader());
    Identify(events);
    Job(events, c.sentBlocks, c.outcome);
    recorder.Flush();
  }
  nlohmann::json row = test::OnlyRow(Db());
  ASSERT_TRUE(row.is_object()) << "no single row";
  const nlohmann::json expected = {
      {"host", "bench-7"},
      {"program_version", "3.3"},
      {"kind", c.kind},
      {"port", "COM65 /dev/ttyACM0"},
      {"usb_path", "1-1.3"},
      {"serial", kSerial},
      {"model", "KD6415"},
      {"hardware_name", "KD6415-SR"},
      {"version_before", "306044"},
      {"version_after", c.outcome.newVersion},
      {"file_name", folder_.File("KD6415_306100.pkg")},
      {"file_sha256", Sha256Hex(folder_.File("KD6415_306100.pkg"))},
      {"package_version", "306100"},
      {"exit_code", c.exitCode},
      {"result", c.outcome.result},
      {"outcome", c.word},
      {"outcome_text", c.outcome.text},
      {"bytes_sent", c.bytes},
      {"duration_ms", c.outcome.durationMs},
      {"pid", getpid()},
  };
  for (const auto& [name, value] : expected.items()) EXPECT_EQ(row[name], value) << name;
  EXPECT_EQ(row["file_sha256"].get<std::string>().size(), 64u);
  int64_t started = 0, ended = 0;
  ASSERT_TRUE(ParseIsoTime(row["started"].get<std::string>(), &started)) << row["started"];
  ASSERT_TRUE(row["ended"].is_string());
  ASSERT_TRUE(ParseIsoTime(row["ended"].get<std::string>(), &ended)) << row["ended"];
  EXPECT_LE(before, started);
  EXPECT_LE(started, ended);
  EXPECT_LE(ended, std::time(nullptr));

  // The log the run wrote, kept for its scanner under the row's start.
  const std::string copy = CopiesOf(kSerial) + "/" + FileNameTime(row["started"].get<std::string>()) + kLogCopySuffix;
  EXPECT_EQ(test::LoadFileText(copy), kLogText) << copy;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FinishedRuns,
    ::testing::Values(
        RunCase{"Upgraded", "silent", 2, Outcome{Success, 300, "Upgrade succeeded", "306100", 42170}, 300, "upgraded",
                2000},
        RunCase{"NotBack", "silent", 2, Outcome{Success, 220, "Upgrade succeeded", "", 61000}, 220, "not back", 2000},
        RunCase{"BlockTimedOut", "silent", 1,
                Outcome{Timeout, 211, "Timed out (see /x/UpgradeLog.log), stopped", "", 9400}, 211, "failed", 1400},
        // The window sets no exit code of its own: the process's is an
        // earlier run's, the result says what happened.
        RunCase{"StoppedInTheWindow", "window", 0, Outcome{UserBreak, 300, "Stopped by the user", "", 1500}, 210,
                "stopped", 400},
        // STOP before the first block ended leaves the job's result at the
        // parameter error; the stop is what happened.
        RunCase{"StoppedInTheWindowBeforeTheFirstBlock", "window", 0,
                Outcome{ParamError, 0, " A-Param Error!", "", 900, true}, 210, "stopped", 400},
        RunCase{"FailedInTheWindow", "window", 0, Outcome{TooManyErrors, 0, "Too many errors", "", 800}, 211, "failed",
                400}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// Silent runs that end before their job, or without an outcome of the job,
// and a check: the program ends the run itself.
TEST_F(Station, RunsEndedByTheProgramKeepTheirExitCodeAndNoMoreRows) {
  struct Case {
    const char* name;
    const char* kind;
    bool identified;
    bool jobStarted;
    int exitCode;
    const char* word;  // passed by the caller, or nullptr
    const char* expected;
  };
  const Case cases[] = {
      {"no scanner at all", "silent", false, false, 101, nullptr, "no scanner"},
      {"port failed", "silent", false, false, 102, nullptr, "port failed"},
      {"request refused after the job started", "silent", true, true, 103, nullptr, "refused"},
      {"not ready", "silent", true, false, 104, nullptr, "not ready"},
      {"a check", "check", true, false, 0, "would upgrade", "would upgrade"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Db());
    {
      RunRecorder recorder(Setup(c.kind));
      RunEvents events;
      events.Subscribe(recorder.Reader());
      if (c.identified) {
        Identify(events);
      } else if (c.exitCode == 102) {
        events.Emit(ScannerFound{"COM3", "/dev/ttyS2", UsbMode::NotUsb, ""});
        events.Emit(ScannerNotIdentified{"the port did not open"});
      }
      if (c.jobStarted) events.Emit(JobStarted{1});
      recorder.EndRun(c.exitCode, c.word ? c.word : "", "ended early");
      recorder.EndRun(c.exitCode);  // the run has ended already: nothing more
    }
    nlohmann::json rows = test::SqliteJson(Db(), "SELECT * FROM upgrades");
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 1u);
    nlohmann::json& row = rows[0];
    EXPECT_EQ(row["outcome"], c.expected);
    EXPECT_EQ(row["exit_code"], c.exitCode);
    EXPECT_TRUE(row["result"].is_null());
    EXPECT_TRUE(row["ended"].is_string());
    EXPECT_EQ(row["kind"], c.kind);
    EXPECT_EQ(row["outcome_text"], "ended early");
    EXPECT_EQ(row["serial"], c.identified ? kSerial : "");
    EXPECT_EQ(row["port"], c.identified ? "COM65 /dev/ttyACM0" : (c.exitCode == 102 ? "COM3 /dev/ttyS2" : ""));
    EXPECT_EQ(row["file_sha256"], c.identified ? Sha256Hex(folder_.File("KD6415_306100.pkg")) : "");
  }
}

// FLASH pressed twice in the window for the same scanner: two rows, each
// with its own bytes, the second starting from the version the first left.
TEST_F(Station, RunsInARowInTheWindow) {
  {
    RunRecorder recorder(Setup("window"));
    RunEvents events;
    events.Subscribe(recorder.Reader());
    Identify(events);
    Job(events, 1, Outcome{Timeout, 211, "Timed out", "", 5000});
    Job(events, 2, Outcome{Success, 300, "Upgrade succeeded", "306100", 40000});
    Job(events, 0, Outcome{UserBreak, 300, "Stopped by the user", "", 900});
    recorder.EndRun(0);  // the window closes: an outcome ended every run
    recorder.Flush();
  }
  nlohmann::json rows = test::SqliteJson(Db(), "SELECT * FROM upgrades ORDER BY id");
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["outcome"], "failed");
  EXPECT_EQ(rows[0]["bytes_sent"], 1400);
  EXPECT_EQ(rows[1]["outcome"], "upgraded");
  EXPECT_EQ(rows[1]["bytes_sent"], 2000);
  EXPECT_EQ(rows[1]["version_before"], "306044");
  EXPECT_EQ(rows[1]["version_after"], "306100");
  EXPECT_EQ(rows[2]["outcome"], "stopped");
  EXPECT_EQ(rows[2]["bytes_sent"], 400);
  EXPECT_EQ(rows[2]["version_before"], "306100");
  EXPECT_EQ(rows[2]["version_after"], "");
  std::set<std::string> copies;
  for (const auto& entry : fs::directory_iterator(CopiesOf(kSerial))) copies.insert(entry.path().filename());
  EXPECT_EQ(copies.size(), 3u) << "runs in the same second keep a copy each";
}

// The emitting thread never waits for the database: with another process
// holding it, every event returns and nothing is written until it lets go.
TEST_F(Station, TheEventsNeverWaitForTheDatabase) {
  std::string error;
  ASSERT_TRUE(UpgradeRecord::Open(Db(), &error)) << error;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Db().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  RunRecorder recorder(Setup());
  RunEvents events;
  events.Subscribe(recorder.Reader());
  Identify(events);
  Job(events, 2, Outcome{Success, 300, "Upgrade succeeded", "306100", 42000});
  // Every event has returned; the writer still waits for the lock.
  nlohmann::json none = test::SqliteJson(Db(), "SELECT count(*) AS n FROM upgrades");
  ASSERT_TRUE(none.is_array());
  EXPECT_EQ(none[0]["n"], 0);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  recorder.Flush();
  EXPECT_EQ(test::OnlyRow(Db())["outcome"], "upgraded");
}

// A record that cannot be written: the runs go on, with one warning line
// for all of them, and the upgrade log is still kept.
TEST_F(Station, ARecordThatCannotBeWrittenWarnsOnce) {
  ASSERT_TRUE(test::SaveFileBytes(folder_.File("plain-file"), {'x'}));
  ASSERT_EQ(mkdir(folder_.File("read-only").c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder_.File("read-only").c_str(), 0555), 0);
  // A file where the folder should be, and a folder the kernel lets nobody
  // write to; a folder without write permission holds back all but the
  // superuser.
  std::vector<std::string> places = {folder_.File("plain-file/upgrades.sqlite"), "/sys/upgrades.sqlite"};
  if (access(folder_.File("read-only").c_str(), W_OK) != 0) places.push_back(folder_.File("read-only/upgrades.sqlite"));
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    fs::remove_all(CopiesOf(kSerial));
    RecorderSetup setup = Setup();
    setup.databasePath = place;
    testing::internal::CaptureStderr();
    {
      RunRecorder recorder(setup);
      RunEvents events;
      events.Subscribe(recorder.Reader());
      Identify(events);
      Job(events, 2, Outcome{Success, 300, "Upgrade succeeded", "306100", 42000});
      Job(events, 1, Outcome{Timeout, 211, "Timed out", "", 5000});
      recorder.EndRun(211);
      recorder.Flush();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("warning: the upgrade record " + place, 0), 0u) << err;
    EXPECT_FALSE(fs::exists(place));
    size_t copies = 0;
    for (const auto& entry : fs::directory_iterator(CopiesOf(kSerial))) copies += entry.is_regular_file();
    EXPECT_EQ(copies, 2u);
  }
  chmod(folder_.File("read-only").c_str(), 0755);
}

TEST_F(Station, OnlyALogTheRunWroteIsKept) {
  WriteLog();
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  {
    RunRecorder recorder(Setup());
    RunEvents events;
    events.Subscribe(recorder.Reader());
    Identify(events);
    fs::last_write_time(folder_.File("UpgradeLog.log"), hourAgo);  // an earlier run's log
    recorder.EndRun(104);
    recorder.Flush();
  }
  EXPECT_EQ(test::OnlyRow(Db())["outcome"], "not ready");
  EXPECT_FALSE(fs::exists(CopiesOf(kSerial)));
}

// The newest 20 copies of a scanner stay, the oldest go; other files stay.
TEST_F(Station, EachScannerKeepsItsNewestTwentyLogs) {
  const std::string copies = CopiesOf(kSerial);
  ASSERT_TRUE(fs::create_directories(copies));
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 22; ++i) {
    // Named out of order: their times say which are the oldest.
    const std::string name = copies + "/2025-01-" + std::to_string(30 - i) + "T10-00-00+01-00" + kLogCopySuffix;
    ASSERT_TRUE(test::SaveFileBytes(name, Bytes("old " + std::to_string(i))));
    fs::last_write_time(name, now - std::chrono::hours(100 - i));
  }
  ASSERT_TRUE(test::SaveFileBytes(copies + "/notes.txt", Bytes("mine")));
  {
    RunRecorder recorder(Setup());
    RunEvents events;
    events.Subscribe(recorder.Reader());
    Identify(events);
    Job(events, 2, Outcome{Success, 300, "Upgrade succeeded", "306100", 42000});
    recorder.Flush();
  }
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(copies)) left.insert(entry.path().filename());
  EXPECT_EQ(left.size(), 21u);  // 20 copies and the notes
  EXPECT_TRUE(left.count("notes.txt"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(left.count("2025-01-" + std::to_string(30 - i) + "T10-00-00+01-00" + kLogCopySuffix)) << i;
  }
  const std::string newest = FileNameTime(test::OnlyRow(Db())["started"].get<std::string>()) + kLogCopySuffix;
  EXPECT_TRUE(left.count(newest)) << newest;
  EXPECT_EQ(test::LoadFileText(copies + "/" + newest), kLogText);
  for (const std::string& name : left) EXPECT_NE(name[0], '.') << "a temporary file stayed: " << name;
}

TEST(LogCopyNames, ASerialBecomesASafeFolderName) {
  const std::pair<const char*, const char*> cases[] = {
      {"S1234567", "S1234567"}, {"", "unknown"},  {"..", "_."},        {"../etc", "_._etc"},
      {"A B/C", "A_B_C"},       {"ab.c-d_e", "ab.c-d_e"}, {"\xc3\xa9t\xc3\xa9", "__t__"},
  };
  for (const auto& [serial, folder] : cases) EXPECT_EQ(SerialFolderName(serial), folder) << serial;
}

TEST_F(Station, AScannerWithoutSerialKeepsItsLogsAsUnknown) {
  {
    RunRecorder recorder(Setup());
    RunEvents events;
    events.Subscribe(recorder.Reader());
    Identify(events, "");
    Job(events, 2, Outcome{Success, 221, "Upgrade succeeded", "", 42000});
    recorder.Flush();
  }
  EXPECT_EQ(test::OnlyRow(Db())["outcome"], "no identification");
  EXPECT_TRUE(fs::is_directory(CopiesOf("unknown")));
}

}  // namespace
}  // namespace tolvar
