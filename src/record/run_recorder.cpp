/*
 * Builds the upgrade record's rows from job events on the caller's thread and writes them on a
 * thread of its own. OnEvent and EndRun update row_ under mutex_ and queue Begin or Finish
 * snapshots. WriterLoop takes the tasks in order, and Write fills in the setup's fields, times,
 * file path and digest, opens the database on first use, inserts at Begin and updates at Finish,
 * then copies the upgrade log after each Finish. Flush waits on the count of written tasks, and
 * the destructor lets the writer empty the queue before joining. A database failure stops all
 * later database writes, but log copies are still made.
 */
#include "record/run_recorder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <variant>

#include "package/file_digest.h"
#include "platform/program_folder.h"
#include "protocols/upgrade_result.h"
#include "protocols/upgrader.h"
#include "record/log_copies.h"
#include "record/record_time.h"

namespace tolvar {

// A snapshot of the row at hand-over, so later events cannot change what the writer stores.
struct RunRecorder::Task {
  enum Kind { Begin, Finish } kind = Begin;
  RunRow row;
  std::string file;  // as FileChecked named it
  // started is runStarted_ at hand-over; ended is the moment of hand-over.
  Clock::time_point started, ended;
};

namespace {

bool IsUpgradedCode(int code) { return code == 300 || code == 220 || code == 221; }

// The exit code a run's row keeps. A window run has none of its own: the
// process-wide code may be an earlier run's (STOP leaves it as it was), so
// its result decides; so it does for a code that names no outcome.
int RecordedExitCode(const std::string& kind, const Outcome& outcome) {
  // A silent or check run keeps its own code when OutcomeWord knows it; otherwise the stop flag
  // and then the result choose. A window run with result Success and exit code 0 records 300.
  if (kind != "window" && !OutcomeWord(outcome.exitCode).empty()) return outcome.exitCode;
  if (outcome.stopped) return 210;
  if (outcome.result == Success || outcome.result == BlockDone) {
    return IsUpgradedCode(outcome.exitCode) ? outcome.exitCode : 300;
  }
  return outcome.result == UserBreak ? 210 : 211;
}

// The file's modification time, as the wall clock; false when it is missing.
bool ModifiedAt(const std::string& path, WallClock::time_point* when) {
  struct stat st {};
  // Only a regular file counts; a missing path or a directory leaves `when` untouched.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *when = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return true;
}

}  // namespace

RunRecorder::RunRecorder(RecorderSetup setup) : setup_(std::move(setup)), runStarted_(Clock::now()) {
  try {
    // If the thread cannot start, writer_ stays unjoinable and Submit drops every task.
    writer_ = std::thread(&RunRecorder::WriterLoop, this);
  } catch (const std::system_error&) {
    disabled_ = true;
    Warn("warning: the upgrade record has no thread to write it; this run is not recorded");
  }
}

RunRecorder::~RunRecorder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stopping_ is set under the lock, so the writer cannot miss the wake-up between its check and
    // its wait.
    stopping_ = true;
  }
  wake_.notify_all();
  // The writer returns only once the queue is empty, so joining here writes everything queued.
  if (writer_.joinable()) writer_.join();
}

RunEvents::Reader RunRecorder::Reader() {
  return [this](const RunEvent& event) { OnEvent(event); };
}

void RunRecorder::OnEvent(const RunEvent& event) {
  // The time is read before the lock is taken, so waiting for the lock does not shift the run's
  // start.
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  // The first event after an outcome starts the next run.
  auto active = [&] {
    if (!pending_) runStarted_ = now;
    pending_ = true;
  };
  if (const auto* found = std::get_if<ScannerFound>(&event)) {
    active();
    row_.port = found->node.empty() ? found->portName : found->portName + " " + found->node;
    row_.usbPath = found->usbPath;
    // Perhaps another scanner: nothing of the last one's identity stays.
    row_.serial.clear();
    row_.model.clear();
    row_.hardwareName.clear();
    row_.versionBefore.clear();
  } else if (const auto* id = std::get_if<ScannerIdentified>(&event)) {
    active();
    row_.serial = id->serial;
    row_.model = id->model;
    row_.hardwareName = id->hardwareName;
    row_.versionBefore = id->firmwareVersion;
  } else if (std::holds_alternative<ScannerNotIdentified>(event)) {
    active();
  } else if (const auto* checked = std::get_if<FileChecked>(&event)) {
    active();
    file_ = checked->file;
    // A FileChecked without a package clears any earlier package version.
    row_.packageVersion = checked->package ? checked->version : std::string();
    // The file's hardware name is used only when the scanner gave none.
    if (row_.hardwareName.empty()) row_.hardwareName = checked->hardwareName;
  } else if (std::holds_alternative<JobStarted>(event)) {
    if (begun_) {
      // The last job never said how it ended.
      RunRow last = row_;
      last.outcome = kInterrupted;
      SubmitFinish(std::move(last), now);
    }
    // A job start always restarts the run's clock and byte count, even when earlier events had
    // started the run.
    pending_ = true;
    runStarted_ = now;
    row_.bytesSent = 0;
    begun_ = true;
    // The writer inserts this Begin and keeps the row id for the Finish that follows.
    Submit(Task{Task::Begin, row_, file_, now, now});
  } else if (const auto* progress = std::get_if<Progress>(&event)) {
    // max keeps the count from going back when a Progress reports less than an earlier one.
    row_.bytesSent = std::max(row_.bytesSent, progress->jobSent);
  } else if (const auto* outcome = std::get_if<Outcome>(&event)) {
    RunRow done = row_;
    const int code = RecordedExitCode(setup_.kind, *outcome);
    done.exitCode = code;
    done.result = outcome->result;
    done.outcome = OutcomeWord(code);
    done.outcomeText = outcome->text;
    done.versionAfter = outcome->newVersion;
    done.durationMs = outcome->durationMs;
    SubmitFinish(std::move(done), now);
    // A next run in the window starts from the version it left.
    if (!outcome->newVersion.empty()) row_.versionBefore = outcome->newVersion;
    // The next event, through active(), starts a new run with a fresh start time.
    pending_ = false;
  }
}

void RunRecorder::EndRun(int exitCode, const std::string& outcome, const std::string& text) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing has happened since the last Outcome, so there is no run to end.
  if (!begun_ && !pending_) return;
  RunRow done = row_;
  done.exitCode = exitCode;
  done.outcome = !outcome.empty() ? outcome : OutcomeWord(exitCode);
  // A code with no known word still gets an outcome: 5 gives "exit 5".
  if (done.outcome.empty()) done.outcome = "exit " + std::to_string(exitCode);
  done.outcomeText = text;
  done.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - runStarted_).count();
  // Without a JobStarted, openId_ is -1 when the writer reaches this Finish, so Write inserts the
  // row first and then completes it.
  SubmitFinish(std::move(done), now);
  pending_ = false;
}

void RunRecorder::SubmitFinish(RunRow row, Clock::time_point ended) {
  Submit(Task{Task::Finish, std::move(row), file_, runStarted_, ended});
  // Clearing begun_ stops a later JobStarted from marking this run interrupted.
  begun_ = false;
  row_.bytesSent = 0;
}

void RunRecorder::Submit(Task task) {
  // With no writer, submitted_ never grows, so Flush returns at once.
  if (!writer_.joinable()) return;
  tasks_.push_back(std::move(task));
  ++submitted_;
  wake_.notify_one();
}

void RunRecorder::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only tasks submitted before the call are waited for; later ones do not hold it up.
  const uint64_t target = submitted_;
  drained_.wait(lock, [&] { return written_ >= target; });
}

void RunRecorder::WriterLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, and everything written
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    // The lock is released while writing, so events keep being noted during slow disk or database
    // work.
    lock.unlock();
    Write(task);
    lock.lock();
    // written_ rises only after Write returns, so Flush counts a task as done once its row and log
    // copy are.
    ++written_;
    drained_.notify_all();
  }
}

void RunRecorder::Warn(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

bool RunRecorder::EnsureOpen() {
  if (disabled_) return false;
  if (record_) return true;
  const std::string path = setup_.databasePath.empty() ? RecordPath() : setup_.databasePath;
  // Someone else keeps this run's row (a station, for its runs).
  if (path == kRecordOff) {
    disabled_ = true;
    return false;
  }
  std::string error;
  // The record is opened on first use; a failure sets disabled_, so the warning is printed once
  // and no later task tries again.
  record_ = UpgradeRecord::Open(path, &error);
  if (!record_) {
    disabled_ = true;
    Warn("warning: the upgrade record " + path + " cannot be opened (" + error + "); runs are not recorded");
  }
  return record_ != nullptr;
}

std::string RunRecorder::Digest(const std::string& path) {
  struct stat st {};
  // A file that cannot be stat'ed gets an empty digest and leaves the cache as it was.
  if (stat(path.c_str(), &st) != 0) return {};
  const int64_t stamp = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Path, nanosecond time and size together form the key; the SHA-256 is recomputed only when one
  // of them changes, so repeated runs of one file hash it once.
  if (path != digestFile_ || stamp != digestStamp_ || st.st_size != digestSize_) {
    digestFile_ = path;
    digestStamp_ = stamp;
    digestSize_ = st.st_size;
    digest_ = Sha256Hex(path);
  }
  return digest_;
}

void RunRecorder::Write(Task& task) {
  RunRow& row = task.row;
  // The setup's fields and the formatted times are filled here, on the writer, rather than at
  // hand-over.
  row.started = LocalIsoTime(task.started);
  row.host = setup_.host;
  row.programVersion = setup_.programVersion;
  row.kind = setup_.kind;
  row.pid = setup_.pid;
  if (!task.file.empty()) {
    row.fileName = setup_.filePath ? setup_.filePath(task.file) : FirmwareFilePath(task.file);
    row.fileSha256 = Digest(row.fileName);
  }
  if (EnsureOpen()) {
    bool ok = true;
    // A Finish with no open id inserts its row first.
    if (task.kind == Task::Begin || openId_ < 0) {
      openId_ = record_->Begin(row);
      ok = openId_ >= 0;
    }
    if (ok && task.kind == Task::Finish) {
      row.ended = LocalIsoTime(task.ended);
      ok = record_->Finish(openId_, row);
      // The id is dropped after every Finish attempt, so a later run cannot update this row.
      openId_ = -1;
    }
    if (!ok) {
      // After one failure EnsureOpen returns false, so nothing more goes to the database.
      disabled_ = true;
      Warn("warning: the upgrade record cannot be written (" + record_->LastError() + "); runs are not recorded");
    }
  }
  if (task.kind == Task::Finish) {
    // Only a log this run wrote (the file's time may lag the clock a little).
    const std::string log = setup_.upgradeLog.empty() ? UpgradeLogPath() : setup_.upgradeLog;
    Clock::time_point modified;
    // A log last changed more than a second before this run began belongs to an earlier run and is
    // not copied.
    if (ModifiedAt(log, &modified) && modified + std::chrono::seconds(1) >= task.started) {
      std::string error;
      const std::string folder = setup_.logFolder.empty() ? LogFolder() : setup_.logFolder;
      // Only the first failed copy prints a warning, so a failing log folder costs one line for
      // the recorder's life.
      if (CopyUpgradeLog(log, folder, row.serial, row.started, setup_.keptLogs, &error).empty() && !logWarned_) {
        logWarned_ = true;
        Warn("warning: the upgrade log was not kept for the scanner (" + error + ")");
      }
    }
  }
}

}  // namespace tolvar
