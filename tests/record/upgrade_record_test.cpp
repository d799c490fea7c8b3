// The database itself: its table as another program sees it, rows of runs
// that were killed or are still running, several processes writing at once,
// and the history's filters.
#include "record/upgrade_record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "job/run_events.h"
#include "platform/program_folder.h"
#include "record/record_support.h"
#include "record/record_time.h"
#include "record/run_recorder.h"
#include "support/temp_files.h"

namespace tolvar {
namespace {

// Fixture giving each test a fresh scratch folder with the database path inside it. OpenDb and All
// report a failure with the record's error text through EXPECT rather than ASSERT, so callers
// check the returned handle themselves.
class RecordFile : public ::testing::Test {
 protected:
  std::string Db() const { return folder_.File("upgrades.sqlite"); }
  std::unique_ptr<UpgradeRecord> OpenDb() {
    std::string error;
    auto record = UpgradeRecord::Open(Db(), &error);
    EXPECT_TRUE(record) << error;
    return record;
  }
  // An empty filter returns every row. The tests use History to see the outcome as it is read
  // back, which can differ from what is stored: a stored interrupted row reads running while its
  // pid lives.
  std::vector<RunRow> All(UpgradeRecord& record) {
    std::vector<RunRow> rows;
    EXPECT_TRUE(record.History({}, &rows)) << record.LastError();
    return rows;
  }

  test::ScratchFolder folder_;
};

TEST_F(RecordFile, ANewDatabaseHasTheTableInWalModeAsSqlite3SeesIt) {
  ASSERT_TRUE(OpenDb());
  nlohmann::json columns = test::SqliteJson(Db(), "SELECT name, type FROM pragma_table_info('upgrades')");
  ASSERT_TRUE(columns.is_array()) << "sqlite3 did not read the database";
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c["name"].get<std::string>());
  EXPECT_EQ(names, RecordColumns());
  for (const auto& c : columns) {
    const std::string name = c["name"].get<std::string>();
    // The integer columns are listed by name, so a new integer column in the schema must be added
    // here too, or its type check fails.
    const bool integer = name == "id" || name == "exit_code" || name == "result" || name == "bytes_sent" ||
                         name == "duration_ms" || name == "pid";
    EXPECT_EQ(c["type"], integer ? "INTEGER" : "TEXT") << name;
  }
  EXPECT_EQ(test::SqliteJson(Db(), "PRAGMA user_version")[0]["user_version"], 1);
  EXPECT_EQ(test::SqliteJson(Db(), "PRAGMA journal_mode")[0]["journal_mode"], "wal");

  // Opening it again keeps what it holds.
  {
    // The inner scope closes this handle before the next open, so the row must survive a close and
    // a reopen.
    auto record = OpenDb();
    ASSERT_TRUE(record);
    RunRow row;
    row.serial = "S1";
    ASSERT_GT(record->Begin(row), 0);
  }
  auto again = OpenDb();
  ASSERT_TRUE(again);
  EXPECT_EQ(All(*again).size(), 1u);
}

TEST_F(RecordFile, ADatabaseOfANewerProgramOrNoDatabaseIsRefused) {
  // Setting user_version to 2, above the 1 a new database gets, makes Open refuse the file with an
  // error that contains "newer".
  ASSERT_TRUE(test::SqliteJson(Db(), "PRAGMA user_version = 2").is_array());
  std::string error;
  EXPECT_FALSE(UpgradeRecord::Open(Db(), &error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;

  // 4096 bytes of 'x' are not an SQLite database. Open must fail on them and leave some error
  // text.
  ASSERT_TRUE(test::SaveFileBytes(folder_.File("text"), std::vector<uint8_t>(4096, 'x')));
  error.clear();
  EXPECT_FALSE(UpgradeRecord::Open(folder_.File("text"), &error));
  EXPECT_FALSE(error.empty());
}

// Begin ignores the outcome and exit code it is given. It stores interrupted, no end time and no
// exit code, and adds the caller's pid, the host name and the current start time.
TEST_F(RecordFile, ABegunRowReadsInterruptedUntilFinished) {
  auto record = OpenDb();
  ASSERT_TRUE(record);
  RunRow row;
  row.kind = "silent";
  row.serial = "S1";
  row.outcome = "upgraded";  // what Begin is given is not what it keeps
  row.exitCode = 300;
  const int64_t id = record->Begin(row);
  ASSERT_GT(id, 0);
  nlohmann::json stored = test::OnlyRow(Db());
  // Storing interrupted at the start means a process that dies before Finish leaves a row that
  // already reads interrupted.
  EXPECT_EQ(stored["outcome"], kInterrupted);
  EXPECT_TRUE(stored["ended"].is_null());
  EXPECT_TRUE(stored["exit_code"].is_null());
  EXPECT_EQ(stored["pid"], getpid());
  EXPECT_EQ(stored["host"], HostName());
  int64_t started = 0;
  EXPECT_TRUE(ParseIsoTime(stored["started"].get<std::string>(), &started)) << stored["started"];
  // The start time must parse as ISO and lie within 5 seconds of the clock read here, which allows
  // for the time between Begin and this check.
  EXPECT_LE(std::abs(started - static_cast<int64_t>(std::time(nullptr))), 5);
  // This process lives: the history says so.
  EXPECT_EQ(All(*record)[0].outcome, kRunning);

  row.outcome = "upgraded";
  // Finish takes the outcome and exit code from the row and adds an end time, which the stored
  // JSON shows as a string.
  EXPECT_TRUE(record->Finish(id, row));
  stored = test::OnlyRow(Db());
  EXPECT_EQ(stored["outcome"], "upgraded");
  EXPECT_EQ(stored["exit_code"], 300);
  EXPECT_TRUE(stored["ended"].is_string());
  EXPECT_FALSE(record->Finish(id + 1, row)) << "a row that does not exist was completed";
}

// A run killed half-way keeps its row; once its process is gone the row
// reads 'interrupted', never as a success.
TEST_F(RecordFile, ARunKilledHalfWayReadsInterrupted) {
  // The pipe tells the parent when the child has flushed its begun row, so the database is read
  // only after the row exists.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string db = Db();
  // The child records through the event path: scanner found, identified with serial S77, job
  // started and one progress event, then Flush. It then signals the parent and pauses until it is
  // killed.
  const pid_t child = test::Spawn([&] {
    close(ready[0]);
    RecorderSetup setup;
    setup.databasePath = db;
    setup.upgradeLog = db + ".no-log";
    RunRecorder recorder(setup);
    RunEvents events;
    events.Subscribe(recorder.Reader());
    events.Emit(ScannerFound{"COM65", "/dev/ttyACM0", UsbMode::Com, "1-1.3"});
    events.Emit(ScannerIdentified{"KD6415", "KD6415", "306044", "S77", ""});
    events.Emit(JobStarted{1});
    events.Emit(Progress{0, 1, 4096, 65536, 4096, 65536, 6, true});
    recorder.Flush();
    if (write(ready[1], "r", 1) != 1) return 2;
    for (;;) pause();
  });
  ASSERT_GT(child, 0);
  // With its write end closed, the parent gets end-of-file instead of blocking forever if the
  // child exits without writing.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child did not begin its row";
  close(ready[0]);

  auto record = OpenDb();
  ASSERT_TRUE(record);
  std::vector<RunRow> rows = All(*record);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, kRunning);
  EXPECT_EQ(rows[0].pid, child);
  EXPECT_EQ(rows[0].serial, "S77");

  // SIGKILL gives the child no chance to finish its row. Reap is expected to give -1 for a child
  // that died this way.
  ASSERT_EQ(kill(child, SIGKILL), 0);
  EXPECT_EQ(test::Reap(child), -1);
  // The stored row is unchanged, but its pid no longer lives, so History now reads it as
  // interrupted, with an empty end and no exit code.
  rows = All(*record);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, kInterrupted);
  EXPECT_EQ(rows[0].ended, "");
  EXPECT_FALSE(rows[0].exitCode);
  nlohmann::json stored = test::OnlyRow(Db());
  EXPECT_EQ(stored["outcome"], kInterrupted);
  EXPECT_TRUE(stored["ended"].is_null());
}

// Four processes, started together on a database none of them has made yet,
// each writing 50 runs: every row is there, complete.
TEST_F(RecordFile, FourProcessesWritingAtOnceLoseNoRow) {
  // Four children by 50 runs each: the totals must be 200 rows, 200 distinct serials, 200 ended
  // and 200 upgraded, from 4 distinct pids.
  constexpr int kChildren = 4, kRuns = 50;
  // The gate starts every child at once. Each blocks in read until no write end is open anywhere,
  // then gets 0. The parent closes its ends only after forking all four.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const std::string db = Db();
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    children.push_back(test::Spawn([&] {
      close(gate[1]);
      char byte;
      if (read(gate[0], &byte, 1) != 0) return 90;  // the gate opens for all when it closes
      std::string error;
      // Each child opens the database only after the gate, so the creation of the file is raced by
      // all four.
      auto record = UpgradeRecord::Open(db, &error);
      if (!record) return 91;
      int failures = 0;
      for (int i = 0; i < kRuns; ++i) {
        RunRow row;
        row.kind = "silent";
        // Serials join the child and run numbers, so count(DISTINCT serial) equals the row count
        // only if no row is lost or duplicated.
        row.serial = "C" + std::to_string(c) + "-" + std::to_string(i);
        const int64_t id = record->Begin(row);
        row.exitCode = 300;
        // OutcomeWord(300) must give 'upgraded', as the final sum over outcome = 'upgraded'
        // requires.
        row.outcome = OutcomeWord(300);
        if (id < 0 || !record->Finish(id, row)) ++failures;
      }
      // The exit status is the number of failed Begin or Finish calls, so the parent's check for 0
      // covers every write.
      return failures;
    }));
    ASSERT_GT(children.back(), 0);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t child : children) EXPECT_EQ(test::Reap(child), 0) << "a child could not write every row";

  // count(ended) counts only rows whose end time is not null, so it proves every row was finished.
  nlohmann::json counts = test::SqliteJson(
      Db(),
      "SELECT count(*) AS n, count(DISTINCT serial) AS serials, count(ended) AS ended, "
      "sum(outcome = 'upgraded') AS upgraded, count(DISTINCT pid) AS pids FROM upgrades");
  ASSERT_TRUE(counts.is_array() && counts.size() == 1) << counts.dump();
  EXPECT_EQ(counts[0]["n"], kChildren * kRuns);
  EXPECT_EQ(counts[0]["serials"], kChildren * kRuns);
  EXPECT_EQ(counts[0]["ended"], kChildren * kRuns);
  EXPECT_EQ(counts[0]["upgraded"], kChildren * kRuns);
  EXPECT_EQ(counts[0]["pids"], kChildren);
}

// Local time for the dates: central Europe, by rule, without a zone file.
class HistoryFilters : public RecordFile {
 protected:
  // tzset makes the C library read the TZ that the member initializer has already set. TearDown
  // restores TZ first and then calls tzset again, so later tests see the earlier zone.
  void SetUp() override { tzset(); }
  void TearDown() override {
    tz_.reset();
    tzset();
  }
  // The POSIX rule is one hour east of UTC, with summer time from the last Sunday of March to the
  // last Sunday of October at 03:00. Every date below therefore falls in the +01:00 winter rule.
  std::unique_ptr<test::ScopedEnvVar> tz_ = std::make_unique<test::ScopedEnvVar>("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
};

TEST_F(HistoryFilters, SerialSinceAndLimitPickTheRows) {
  auto record = OpenDb();
  ASSERT_TRUE(record);
  struct Stored {
    const char* started;
    const char* serial;
  };
  // Ids run from 1 to 4 in the order of insertion, which is also their order in UTC.
  const Stored stored[] = {
      {"2026-03-01T10:00:00+01:00", "A"},  // 09:00 UTC
      {"2026-03-01T09:30:00+00:00", "B"},  // 09:30 UTC: later, though it reads earlier
      {"2026-03-02T00:30:00+01:00", "A"},  // the 1st, 23:30 UTC
      {"2026-03-02T08:00:00+01:00", "A"},
  };
  for (const Stored& s : stored) {
    RunRow row;
    row.started = s.started;
    row.serial = s.serial;
    ASSERT_GT(record->Begin(row), 0) << record->LastError();
  }
  struct Case {
    const char* name;
    const char* serial;  // nullptr: any
    const char* since;   // nullptr: any
    int limit;
    std::vector<int64_t> ids;
  };
  // Worked through the rules: "2026-03-02" is local midnight, 23:00 UTC on the 1st, so it takes
  // rows 3 (23:30) and 4. "2026-03-02T00:31" is 23:31 UTC, just after row 3, so only row 4 passes.
  // 10:29:59+0100 is 09:29:59 UTC, one second before row 2. A since equal to a start includes that
  // row. A limit keeps the newest rows but still lists them oldest first.
  const Case cases[] = {
      {"everything, oldest first", nullptr, nullptr, 0, {1, 2, 3, 4}},
      {"one serial", "A", nullptr, 0, {1, 3, 4}},
      {"a serial never seen", "C", nullptr, 0, {}},
      {"since a time in UTC", nullptr, "2026-03-01T09:15:00Z", 0, {2, 3, 4}},
      {"since a date: local midnight", nullptr, "2026-03-02", 0, {3, 4}},
      {"since exactly a row's start", "A", "2026-03-01T10:00:00+01:00", 0, {1, 3, 4}},
      {"since a local time without seconds", nullptr, "2026-03-02T00:31", 0, {4}},
      {"since a time with a compact offset", nullptr, "2026-03-01T10:29:59+0100", 0, {2, 3, 4}},
      {"the newest two", nullptr, nullptr, 2, {3, 4}},
      {"the newest of a serial since a date", "A", "2026-03-01", 1, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryFilter filter;
    if (c.serial) filter.serial = c.serial;
    if (c.since) filter.since = c.since;
    filter.limit = c.limit;
    std::vector<RunRow> rows;
    ASSERT_TRUE(record->History(filter, &rows)) << record->LastError();
    std::vector<int64_t> ids;
    for (const RunRow& r : rows) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids);
  }

  // Each malformed since, whether an invalid date, hour or field width or trailing junk, must make
  // History fail with a LastError that quotes the text given.
  for (const char* bad : {"yesterday", "2026-02-30", "2026-03-01T25:00", "2026-3-1", "2026-03-01T10:00+1:00x"}) {
    HistoryFilter filter;
    filter.since = bad;
    std::vector<RunRow> rows;
    EXPECT_FALSE(record->History(filter, &rows)) << bad;
    EXPECT_NE(record->LastError().find(bad), std::string::npos) << record->LastError();
  }
}

// With the variable unset, the path is upgrades.sqlite in the overridden program folder; with it
// set, the path is the value itself. The override is cleared at the end so other tests see the
// real folder.
TEST(RecordPlace, TheEnvironmentOrTheRecordFolder) {
  test::ScratchFolder folder;
  SetProgramFolderOverride(folder.path());  // not installed, writable: beside the program
  {
    test::ScopedEnvVar unset(kRecordPathVariable, "", true);
    EXPECT_EQ(RecordPath(), folder.File("upgrades.sqlite"));
  }
  {
    test::ScopedEnvVar set(kRecordPathVariable, "/station/record.db");
    EXPECT_EQ(RecordPath(), "/station/record.db");
  }
  SetProgramFolderOverride("");
}

}  // namespace
}  // namespace tolvar
