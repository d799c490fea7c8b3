/*
 * Writes JSON Lines through a background thread. Write builds a line and queues it under the
 * mutex. Run, started by the constructor, swaps out the whole queue and writes it outside the
 * lock. Flush waits until the queue is empty and no batch is being written, and the destructor
 * sets stop_ and joins once Run has written what is left.
 */
#include "cli/json_lines.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "job/exit_codes.h"

namespace tolvar {

std::string IsoTimeNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder of the milliseconds since the epoch: 1234 ms gives 234.
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char head[32], zone[8];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);  // +0100
  char text[48];
  // "%z" gives "+0100"; its first three characters and last two are joined with a colon into
  // "+01:00".
  std::snprintf(text, sizeof text, "%s.%03d%.3s:%.2s", head, ms, zone, zone + 3);
  return text;
}

// thread_ is declared last, and members are built in declaration order, so out_, the mutex and the
// queue exist before Run starts.
JsonLines::JsonLines(std::FILE* out) : out_(out), thread_([this] { Run(); }) {}

JsonLines::~JsonLines() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void JsonLines::Write(const std::string& event, const Json& fields) {
  Json line = Json::object();
  line["event"] = event;
  // ordered_json keeps the event first and the fields in their order; "time" is set last, so a
  // field of that name is replaced by the stamp.
  for (const auto& [key, value] : fields.items()) line[key] = value;
  line["time"] = IsoTimeNow();
  // Texts from a device may hold any byte: replace what is not UTF-8 rather
  // than fail.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(text));
  }
  wake_.notify_all();
}

void JsonLines::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  // writing_ covers a batch already taken off the queue but not yet flushed; without it Flush
  // could return while lines are still on their way out.
  drained_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void JsonLines::Start(const std::string& programVersion, const std::vector<std::string>& argv) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  Json fields = Json::object();
  fields["schema"] = kJsonSchema;
  fields["program"] = "ZRVuzaradUZ";
  fields["version"] = programVersion;
  fields["command_line"] = argv;
  fields["host"] = host;
  fields["pid"] = static_cast<int>(getpid());
  Write("start", fields);
}

void JsonLines::Result(int code, const Json& more) {
  Json fields = Json::object();
  fields["code"] = code;
  fields["outcome"] = OutcomeOf(code);
  // The shell sees only the low byte, so a code of 260 gives 4.
  fields["shell_code"] = code & 0xFF;
  for (const auto& [key, value] : more.items()) fields[key] = value;
  Write("result", fields);
}

void JsonLines::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Stops only once the queue is empty, so lines queued before the destructor are still written.
    if (queue_.empty() && stop_) break;
    std::deque<std::string> lines;
    lines.swap(queue_);
    writing_ = true;
    lock.unlock();
    for (const std::string& line : lines) {
      std::fwrite(line.data(), 1, line.size(), out_);
      std::fputc('\n', out_);
    }
    std::fflush(out_);
    lock.lock();
    writing_ = false;
    drained_.notify_all();
  }
  drained_.notify_all();
}

}  // namespace tolvar
