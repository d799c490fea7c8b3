#pragma once
// The upgrade record: every run of the program (silent, in the window, or a
// check) as a row of the table `upgrades` in an SQLite database. A row is
// inserted when the run starts, reading 'interrupted', and completed when it
// ends, so that a run killed half-way never reads as a success. Several
// processes may write the same database at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tolvar {

// Name of the database in RecordFolder().
constexpr const char* kRecordFileName = "upgrades.sqlite";
// Environment variable that names the database instead (tests, stations).
constexpr const char* kRecordPathVariable = "TOLVAR_RECORD";

// $TOLVAR_RECORD when set, else RecordFolder()/upgrades.sqlite.
std::string RecordPath();
// TOLVAR_RECORD=off: this process keeps no record (a station keeps its
// runs' rows itself).
constexpr const char* kRecordOff = "off";

// This machine's name, as the rows' `host` says it.
std::string HostName();

// The outcome word of a run that ended with `exitCode`: "upgraded" (300),
// "not back" (220), "no identification" (221), "stopped" (210), "failed"
// (211), "refused" (103), "no scanner" (101), "port failed" (102), "not
// ready" (104); "" for any other code. A check passes its own word ("would
// upgrade", "current", "does not suit", "damaged").
std::string OutcomeWord(int exitCode);

// Outcome of a row that has not ended: a run killed half-way. History()
// shows "running" instead while its process still lives on this host.
constexpr const char* kInterrupted = "interrupted";
constexpr const char* kRunning = "running";

// One row; the members are the table's columns in their order.
struct RunRow {
  int64_t id = 0;
  std::string started;  // ISO 8601 local time with offset; Begin() fills in now when empty
  std::string ended;    // "" (NULL) until the run has ended
  std::string host;     // Begin() fills in HostName() when empty
  std::string programVersion;
  std::string kind;  // "silent", "window" or "check"
  std::string port;  // "COM65 /dev/ttyACM0", "USB" for the data pipe
  std::string usbPath;
  std::string serial;
  std::string model;
  std::string hardwareName;
  std::string versionBefore;
  std::string versionAfter;  // read back after the restart; "" when not read
  std::string fileName;
  std::string fileSha256;
  std::string packageVersion;
  std::optional<int> exitCode;  // NULL until the run has ended
  std::optional<int> result;    // the upgrade result code; NULL when none
  std::string outcome;          // OutcomeWord(), kInterrupted or kRunning
  std::string outcomeText;      // the outcome message the operator read
  int64_t bytesSent = 0;
  int64_t durationMs = 0;
  int64_t pid = 0;  // Begin() fills in this process when 0
};

// The table's column names, in order (as RunRow's members).
const std::vector<std::string>& RecordColumns();

struct HistoryFilter {
  std::optional<std::string> serial;
  // Rows started at or after this: "YYYY-MM-DD" (local midnight) or a full
  // ISO 8601 time (ParseIsoTime).
  std::optional<std::string> since;
  int limit = 0;  // only the newest rows, when more than 0
};

// One connection to the database; use it from one thread at a time. Nothing
// here throws.
class UpgradeRecord {
 public:
  // Opens (creating when missing) the database at `path` with its table; the
  // folder must exist. Null, with the reason in `error`, when it cannot be
  // opened or written, or was made by a newer program.
  static std::unique_ptr<UpgradeRecord> Open(const std::string& path, std::string* error);
  ~UpgradeRecord();
  UpgradeRecord(const UpgradeRecord&) = delete;
  UpgradeRecord& operator=(const UpgradeRecord&) = delete;

  // Inserts the row of a run that starts (its id, ended and exit code are
  // ignored; its outcome reads kInterrupted). The new row's id, or -1.
  int64_t Begin(const RunRow& row);
  // Completes row `id` with everything `row` holds but its id, started, host,
  // kind, program version and pid; `ended` is now when empty.
  bool Finish(int64_t id, const RunRow& row);
  // The rows that pass `filter`, oldest first. False when `since` does not
  // read as a time, or the database cannot be read.
  bool History(const HistoryFilter& filter, std::vector<RunRow>* rows);

  // The newest row of process `pid` on `host` reads 'interrupted' (the
  // station saw its scanner unplugged during the run). False when there is
  // no such row or it cannot be written.
  bool MarkInterrupted(int64_t pid, const std::string& host);

  // Why the last call failed.
  const std::string& LastError() const { return error_; }

 private:
  explicit UpgradeRecord(sqlite3* db);
  bool Prepare();
  bool Fail(const std::string& what);

  sqlite3* db_;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  std::string error_;
};

}  // namespace tolvar
