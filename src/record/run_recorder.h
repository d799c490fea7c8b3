#pragma once
// Keeps the row of the program's runs in the upgrade record from the run's
// events. Reading an event only notes it: the database, the file's SHA-256
// and the copy of the upgrade log are written by a thread of the recorder's
// own, so a reader on the worker (which emits JobStarted holding a lock) or
// the UI thread returns at once. A record that cannot be opened or written
// costs one warning line on standard error; the run goes on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "job/run_events.h"
#include "record/record_time.h"
#include "record/upgrade_record.h"

namespace tolvar {

struct RecorderSetup {
  std::string kind = "silent";  // "silent", "window" or "check"
  std::string programVersion;
  std::string host;          // "": HostName()
  std::string databasePath;  // "": RecordPath()
  // The chosen file's full path from its name as FileChecked gives it;
  // unset: FirmwareFilePath().
  std::function<std::string(const std::string&)> filePath;
  std::string upgradeLog;  // "": UpgradeLogPath()
  std::string logFolder;   // where logs/<serial>/ goes; "": LogFolder()
  int keptLogs = 20;       // copies per serial
  int64_t pid = 0;         // the process that runs it; 0: this one
};

class RunRecorder {
 public:
  explicit RunRecorder(RecorderSetup setup);
  // Writes what was handed over, then ends its thread.
  ~RunRecorder();
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  // The reader to subscribe to the job's events; valid while the recorder
  // lives. The row is inserted at JobStarted and completed at Outcome; the
  // scanner (ScannerFound, ScannerIdentified) and the file (FileChecked) are
  // those last seen, the bytes sent the most a Progress said.
  RunEvents::Reader Reader();

  // Ends a run that no Outcome ended: a silent run that stopped before its
  // job (no scanner, the port, the request refused, not ready), or a check.
  // Completes the run's row (inserting it when the run had no JobStarted)
  // with `exitCode` and `outcome` (OutcomeWord(exitCode) when empty) and
  // `text`. Does nothing when an Outcome ended the last run and nothing
  // happened since.
  void EndRun(int exitCode, const std::string& outcome = {}, const std::string& text = {});

  // Waits until everything handed over is written; the program calls it
  // before it exits.
  void Flush();

 private:
  using Clock = WallClock;
  struct Task;

  void OnEvent(const RunEvent& event);
  // Hands the open run's row over to be completed (`mutex_` held).
  void SubmitFinish(RunRow row, Clock::time_point ended);
  void Submit(Task task);
  void WriterLoop();
  void Write(Task& task);
  bool EnsureOpen();
  std::string Digest(const std::string& path);
  void Warn(const std::string& text);

  const RecorderSetup setup_;

  // What the events said; guarded by mutex_.
  std::mutex mutex_;
  RunRow row_;
  std::string file_;  // as FileChecked named it
  bool begun_ = false;    // JobStarted handed a Begin over, no Outcome yet
  bool pending_ = true;   // something happened since the last Outcome
  Clock::time_point runStarted_;

  // The hand-over to the writer; guarded by mutex_.
  std::deque<Task> tasks_;
  uint64_t submitted_ = 0, written_ = 0;
  bool stopping_ = false;
  std::condition_variable wake_, drained_;

  // The writer's own.
  std::unique_ptr<UpgradeRecord> record_;
  bool opened_ = false, disabled_ = false, logWarned_ = false;
  int64_t openId_ = -1;
  // The last file's digest, while its size and time stay.
  std::string digestFile_, digest_;
  int64_t digestStamp_ = -1, digestSize_ = -1;

  std::thread writer_;
};

}  // namespace tolvar
