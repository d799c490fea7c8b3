#pragma once
// JSON Lines on standard output for scripts: one object a line, each with
// "event" first and an ISO 8601 "time". Lines are written by a thread of
// their own, so whoever hands one over never waits for the reader of the
// pipe.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tolvar {

using Json = nlohmann::ordered_json;

// The version of the objects' layout; a script checks it on the start line.
constexpr int kJsonSchema = 1;

// Now as ISO 8601 local time with milliseconds and the offset from UTC,
// e.g. "2026-12-15T16:40:12.345+01:00".
std::string IsoTimeNow();

class JsonLines {
 public:
  explicit JsonLines(std::FILE* out = stdout);
  ~JsonLines();  // writes what is queued
  JsonLines(const JsonLines&) = delete;
  JsonLines& operator=(const JsonLines&) = delete;

  // Queues {"event": event, <fields in order>, "time": now}.
  void Write(const std::string& event, const Json& fields = Json::object());
  // Waits until every line handed over is written and flushed.
  void Flush();

  // The first line of every run: the layout's version, the program, its
  // version, the command line and the host.
  void Start(const std::string& programVersion, const std::vector<std::string>& argv);
  // The last line: the exit code, its outcome word and the code the shell
  // sees.
  void Result(int code, const Json& more = Json::object());

 private:
  void Run();

  std::FILE* out_;
  std::mutex mutex_;
  std::condition_variable wake_, drained_;
  std::deque<std::string> queue_;
  bool writing_ = false, stop_ = false;
  std::thread thread_;
};

}  // namespace tolvar
