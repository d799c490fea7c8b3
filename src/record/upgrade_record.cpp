/*
 * Stores each run as a row of an SQLite table and reads the history back. Open creates or opens
 * the database in WAL mode, creates the table under a schema-version check, and prepares the
 * insert and update statements that Begin and Finish reuse. Begin inserts a row already marked
 * interrupted and returns its id, and Finish fills in the rest by that id. Writes are retried when
 * another process holds the database past SQLite's busy timeout. History selects rows by serial,
 * start time and count, and shows unfinished rows whose process on this host still lives as
 * running.
 */
#include "record/upgrade_record.h"

#include "job/exit_codes.h"
#include "job/upgrade_job.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "job/exit_codes.h"
#include "job/upgrade_job.h"
#include "platform/program_folder.h"
#include "record/record_time.h"

namespace tolvar {
namespace {

constexpr int kSchemaVersion = 1;
// How long each statement waits inside SQLite for a lock before it reports busy.
constexpr int kBusyTimeoutMs = 10000;
// After the busy timeout ran out: the whole statement again, this often.
constexpr int kBusyAttempts = 6;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS upgrades ("
    "id INTEGER PRIMARY KEY, started TEXT NOT NULL, ended TEXT, host TEXT, program_version TEXT, kind TEXT, "
    "port TEXT, usb_path TEXT, serial TEXT, model TEXT, hardware_name TEXT, version_before TEXT, "
    "version_after TEXT, file_name TEXT, file_sha256 TEXT, package_version TEXT, exit_code INTEGER, "
    "result INTEGER, outcome TEXT, outcome_text TEXT, bytes_sent INTEGER, duration_ms INTEGER, pid INTEGER)";

constexpr const char* kInsert =
    "INSERT INTO upgrades (started, host, program_version, kind, port, usb_path, serial, model, hardware_name, "
    "version_before, version_after, file_name, file_sha256, package_version, result, outcome, outcome_text, "
    "bytes_sent, duration_ms, pid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
    "?17, ?18, ?19, ?20)";

constexpr const char* kUpdate =
    "UPDATE upgrades SET ended = ?1, port = ?2, usb_path = ?3, serial = ?4, model = ?5, hardware_name = ?6, "
    "version_before = ?7, version_after = ?8, file_name = ?9, file_sha256 = ?10, package_version = ?11, "
    "exit_code = ?12, result = ?13, outcome = ?14, outcome_text = ?15, bytes_sent = ?16, duration_ms = ?17 "
    "WHERE id = ?18";

// The low byte of an extended result code is the primary code, so extended variants such as
// SQLITE_BUSY_SNAPSHOT count as busy too.
bool Busy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// Runs `attempt` (an SQLite result code) again while another process holds
// the database past the busy timeout.
template <typename Attempt>
int Retrying(Attempt&& attempt) {
  int rc = SQLITE_BUSY;
  for (int i = 0; i < kBusyAttempts; ++i) {
    rc = attempt();
    if (!Busy(rc)) return rc;
    // Each busy attempt is followed by a longer sleep, 20 ms and then up to 120 ms; after six busy
    // attempts the last code is returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (i + 1)));
  }
  return rc;
}

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Reads the first column of the first row; a statement that yields no row returns its step code
// and leaves `value` alone.
int IntPragma(sqlite3* db, const char* sql, int* value) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      *value = sqlite3_column_int(stmt, 0);
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(stmt);
  return rc;
}

// The table in one write transaction, so that processes opening a new
// database together create it once. SQLITE_ERROR with `newer` set for a
// database of a later schema.
int CreateSchema(sqlite3* db, bool* newer) {
  // IMMEDIATE takes the write lock at once, so two processes cannot both read version 0 and then
  // both create.
  int rc = Exec(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  int version = 0;
  rc = IntPragma(db, "PRAGMA user_version", &version);
  // A later schema is refused rather than written to with this version's columns.
  if (rc == SQLITE_OK && version > kSchemaVersion) {
    *newer = true;
    rc = SQLITE_ERROR;
  }
  if (rc == SQLITE_OK) rc = Exec(db, kCreateTable);
  // The version is stamped only when it is lower, which includes a fresh database at 0.
  if (rc == SQLITE_OK && version < kSchemaVersion) rc = Exec(db, "PRAGMA user_version = 1");
  if (rc == SQLITE_OK) rc = Exec(db, "COMMIT");
  // Any failure, a failed COMMIT included, rolls back, so Retrying can run the whole transaction
  // again.
  if (rc != SQLITE_OK) Exec(db, "ROLLBACK");
  return rc;
}

void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, since the string may be a temporary such as
  // LocalIsoTime's result; the byte length keeps embedded NULs.
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void BindOptional(sqlite3_stmt* stmt, int index, const std::optional<int>& value) {
  // An unset value binds SQL NULL, not 0.
  if (value) {
    sqlite3_bind_int(stmt, index, *value);
  } else {
    sqlite3_bind_null(stmt, index);
  }
}

// Steps a bound statement that returns no rows to its end, again after a busy
// database; the bindings stay for the next attempt.
int StepOnce(sqlite3_stmt* stmt) {
  const int rc = Retrying([&] {
    int r = sqlite3_step(stmt);
    // The reset inside each attempt readies the statement for the next step; the bindings survive
    // it.
    sqlite3_reset(stmt);
    return r;
  });
  // Bindings are cleared after the last attempt, so no value reaches the next use of the reused
  // statement.
  sqlite3_clear_bindings(stmt);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  // A NULL column gives an empty string; the byte count keeps text that holds NUL whole.
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, column)) : std::string();
}

std::optional<int> OptionalInt(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int(stmt, column);
}

// Seconds since 1970 at which process `pid` started; false when unknown.
bool ProcessStart(int64_t pid, int64_t* seconds, bool* zombie) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // A process name in parentheses may hold spaces or ')', so the fields are split only after the
  // last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  std::string state;
  long long startTicks = -1;
  for (int i = 3; i <= 22 && fields >> field; ++i) {  // the fields after the name are numbered from 3
    if (i == 3) state = field;
    // Field 22 is the process start time in clock ticks since boot.
    if (i == 22) startTicks = std::atoll(field.c_str());
  }
  *zombie = state == "Z" || state == "X";
  std::ifstream procStat("/proc/stat");
  long long bootTime = -1;
  while (std::getline(procStat, line)) {
    if (line.rfind("btime ", 0) == 0) bootTime = std::atoll(line.c_str() + 6);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (startTicks < 0 || bootTime < 0 || ticks <= 0) return false;
  *seconds = bootTime + startTicks / ticks;
  return true;
}

// Whether the run's process lives: a process of that number that started
// after the row did is another one.
bool RunLives(int64_t pid, const std::string& started) {
  // A value outside 1..INT_MAX cannot name a process, so it is treated as gone.
  if (pid <= 0 || pid > INT_MAX) return false;
  // Signal 0 only tests existence; EPERM means the process exists but belongs to another user.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  int64_t processStart = 0, rowStart = 0;
  bool zombie = false;
  // When /proc cannot be read, the process is taken to be the run's.
  if (!ProcessStart(pid, &processStart, &zombie)) return true;
  if (zombie) return false;
  // The boot time has whole seconds.
  return !ParseIsoTime(started, &rowStart) || processStart <= rowStart + 2;
}

}  // namespace

std::string RecordPath() {
  const char* path = std::getenv(kRecordPathVariable);
  // An empty variable counts as unset.
  if (path && path[0]) return path;
  return RecordFolder() + "/" + kRecordFileName;
}

std::string HostName() {
  char name[256] = {};
  // One byte is held back and the buffer is zeroed, so the name always ends in NUL.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string OutcomeWord(int exitCode) {
  // The words of the program's exit-code table, for the codes a run ends with.
  for (ExitCode code : {ExitCode::NoScanner, ExitCode::PortFailed, ExitCode::RequestRefused, ExitCode::NotReady,
                        ExitCode::Stopped, ExitCode::BlockFailed, ExitCode::NotBack, ExitCode::NoIdentification,
                        ExitCode::Upgraded}) {
    // Only codes in this list get a word; any other gives "", which callers replace with their own
    // text.
    if (ToInt(code) == exitCode) return OutcomeOf(exitCode);
  }
  return {};
}

const std::vector<std::string>& RecordColumns() {
  // The order matches the SELECT that History builds and the order in which it reads columns, and
  // the names are the keys RowJson sets.
  static const std::vector<std::string> columns = {
      "id",          "started",       "ended",         "host",           "program_version", "kind",
      "port",        "usb_path",      "serial",        "model",          "hardware_name",   "version_before",
      "version_after", "file_name",   "file_sha256",   "package_version", "exit_code",      "result",
      "outcome",     "outcome_text",  "bytes_sent",    "duration_ms",    "pid"};
  return columns;
}

UpgradeRecord::UpgradeRecord(sqlite3* db) : db_(db) {}

UpgradeRecord::~UpgradeRecord() {
  sqlite3_finalize(insert_);
  sqlite3_finalize(update_);
  sqlite3_close_v2(db_);
}

std::unique_ptr<UpgradeRecord> UpgradeRecord::Open(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The record owns the handle from here, so every early return closes it, including after a
  // failed open that still returned a handle.
  std::unique_ptr<UpgradeRecord> record(new UpgradeRecord(db));
  if (rc != SQLITE_OK || !db) {
    if (error) *error = db ? sqlite3_errmsg(db) : "out of memory";
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Readers never wait for a writer, and a writer holds the file only for
  // its own row.
  int step = Retrying([&] { return Exec(db, "PRAGMA journal_mode = WAL"); });
  bool newer = false;
  if (step == SQLITE_OK) step = Retrying([&] { return CreateSchema(db, &newer); });
  if (step != SQLITE_OK || !record->Prepare()) {
    // newer is set only by CreateSchema; every other failure, Prepare's included, reports SQLite's
    // message.
    if (error) *error = newer ? "it was made by a newer version of the program" : sqlite3_errmsg(db);
    return nullptr;
  }
  return record;
}

bool UpgradeRecord::Prepare() {
  // The persistent statements live as long as the record; Begin and Finish rebind and reuse them.
  return sqlite3_prepare_v3(db_, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v3(db_, kUpdate, -1, SQLITE_PREPARE_PERSISTENT, &update_, nullptr) == SQLITE_OK;
}

bool UpgradeRecord::Fail(const std::string& what) {
  error_ = what + ": " + sqlite3_errmsg(db_);
  return false;
}

int64_t UpgradeRecord::Begin(const RunRow& row) {
  sqlite3_stmt* s = insert_;
  // An empty started or host falls back to now and this machine, so the NOT NULL column is always
  // filled.
  BindText(s, 1, row.started.empty() ? LocalIsoTime(WallClock::now()) : row.started);
  BindText(s, 2, row.host.empty() ? HostName() : row.host);
  BindText(s, 3, row.programVersion);
  BindText(s, 4, row.kind);
  BindText(s, 5, row.port);
  BindText(s, 6, row.usbPath);
  BindText(s, 7, row.serial);
  BindText(s, 8, row.model);
  BindText(s, 9, row.hardwareName);
  BindText(s, 10, row.versionBefore);
  BindText(s, 11, row.versionAfter);
  BindText(s, 12, row.fileName);
  BindText(s, 13, row.fileSha256);
  BindText(s, 14, row.packageVersion);
  BindOptional(s, 15, row.result);
  // The row starts as interrupted and only Finish replaces the outcome, so a process that dies in
  // between leaves that word.
  BindText(s, 16, kInterrupted);
  BindText(s, 17, row.outcomeText);
  sqlite3_bind_int64(s, 18, row.bytesSent);
  sqlite3_bind_int64(s, 19, row.durationMs);
  // A pid of 0 means this process.
  sqlite3_bind_int64(s, 20, row.pid != 0 ? row.pid : static_cast<int64_t>(getpid()));
  if (StepOnce(s) != SQLITE_OK) {
    Fail("the run's row was not inserted");
    return -1;
  }
  // The last inserted rowid is per connection, so another process's insert cannot change it.
  return sqlite3_last_insert_rowid(db_);
}

bool UpgradeRecord::MarkInterrupted(int64_t pid, const std::string& host) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "UPDATE upgrades SET outcome = 'interrupted' WHERE id = (SELECT MAX(id) FROM upgrades "
                         "WHERE pid = ?1 AND host = ?2)",
                         -1, &s, nullptr) != SQLITE_OK) {
    return Fail("the run's row could not be marked");
  }
  sqlite3_bind_int64(s, 1, pid);
  BindText(s, 2, host);
  const int rc = StepOnce(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_OK) return Fail("the run's row could not be marked");
  // True only when exactly one row changed; when no row matches, the result is false and error_ is
  // left as it was.
  return sqlite3_changes(db_) == 1;
}

bool UpgradeRecord::Finish(int64_t id, const RunRow& row) {
  sqlite3_stmt* s = update_;
  BindText(s, 1, row.ended.empty() ? LocalIsoTime(WallClock::now()) : row.ended);
  BindText(s, 2, row.port);
  BindText(s, 3, row.usbPath);
  BindText(s, 4, row.serial);
  BindText(s, 5, row.model);
  BindText(s, 6, row.hardwareName);
  BindText(s, 7, row.versionBefore);
  BindText(s, 8, row.versionAfter);
  BindText(s, 9, row.fileName);
  BindText(s, 10, row.fileSha256);
  BindText(s, 11, row.packageVersion);
  BindOptional(s, 12, row.exitCode);
  BindOptional(s, 13, row.result);
  BindText(s, 14, row.outcome);
  BindText(s, 15, row.outcomeText);
  sqlite3_bind_int64(s, 16, row.bytesSent);
  sqlite3_bind_int64(s, 17, row.durationMs);
  sqlite3_bind_int64(s, 18, id);
  if (StepOnce(s) != SQLITE_OK) return Fail("the run's row was not completed");
  // An update that succeeds but touches no row (an unknown id) still fails, with its own message.
  if (sqlite3_changes(db_) != 1) {
    error_ = "there is no row " + std::to_string(id);
    return false;
  }
  return true;
}

bool UpgradeRecord::History(const HistoryFilter& filter, std::vector<RunRow>* rows) {
  int64_t since = 0;
  // The filter text is parsed here into epoch seconds; SQLite's strftime('%s') turns each stored
  // start, offset included, into the same scale.
  if (filter.since && !ParseIsoTime(*filter.since, &since)) {
    error_ = "\"" + *filter.since + "\" is neither a date (YYYY-MM-DD) nor a time (YYYY-MM-DDTHH:MM:SS)";
    return false;
  }
  std::string sql = "SELECT ";
  for (size_t i = 0; i < RecordColumns().size(); ++i) sql += (i ? ", " : "") + RecordColumns()[i];
  sql +=
      " FROM upgrades WHERE (?1 IS NULL OR serial = ?1) AND (?2 IS NULL OR CAST(strftime('%s', started) AS INTEGER) "
      ">= ?2) ORDER BY id DESC LIMIT ?3";
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return Fail("the history cannot be read");
  }
  if (filter.serial) BindText(s, 1, *filter.serial);
  if (filter.since) sqlite3_bind_int64(s, 2, since);
  // A LIMIT of -1 means no limit in SQLite; it is used when limit is 0 or less.
  sqlite3_bind_int(s, 3, filter.limit > 0 ? filter.limit : -1);
  std::vector<RunRow> out;
  int rc;
  // Only rows of this host can be checked against local processes.
  const std::string host = HostName();
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    RunRow r;
    int c = 0;
    r.id = sqlite3_column_int64(s, c++);
    for (std::string* text : {&r.started, &r.ended, &r.host, &r.programVersion, &r.kind, &r.port, &r.usbPath,
                              &r.serial, &r.model, &r.hardwareName, &r.versionBefore, &r.versionAfter, &r.fileName,
                              &r.fileSha256, &r.packageVersion}) {
      *text = Text(s, c++);
    }
    r.exitCode = OptionalInt(s, c++);
    r.result = OptionalInt(s, c++);
    r.outcome = Text(s, c++);
    r.outcomeText = Text(s, c++);
    r.bytesSent = sqlite3_column_int64(s, c++);
    r.durationMs = sqlite3_column_int64(s, c++);
    r.pid = sqlite3_column_int64(s, c++);
    // An unfinished row whose process still lives shows as running; one whose process is gone
    // keeps the interrupted outcome set at Begin.
    if (r.ended.empty() && r.host == host && RunLives(r.pid, r.started)) r.outcome = kRunning;
    out.push_back(std::move(r));
  }
  const bool ok = rc == SQLITE_DONE;
  // Fail runs before finalize, so the message is still the one for this statement's failure.
  if (!ok) Fail("the history cannot be read");
  sqlite3_finalize(s);
  if (!ok) return false;
  // Rows are read newest first so that LIMIT keeps the newest; reversing them returns oldest
  // first.
  std::reverse(out.begin(), out.end());
  *rows = std::move(out);
  return true;
}

}  // namespace tolvar
