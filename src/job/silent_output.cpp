/*
 * Prints a silent run's output. Log texts go to job.silentLog through the progress line's
 * AroundOutput, while a block is sending its counts feed the line, and the line is ended once the
 * data has gone or the outcome arrives.
 */
#include "job/silent_output.h"

#include <cstdio>
#include <variant>

namespace tolvar {

namespace {

// Strips carriage returns and flushes each text so it shows at once beside the progress line.
void Echo(std::FILE* to, const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r') out.push_back(c);
  }
  std::fwrite(out.data(), 1, out.size(), to);
  std::fflush(to);
}

}  // namespace

RunEvents::Reader SilentOutputReader(UpgradeJob& job) {
  return [&job](const RunEvent& event) {
    if (!job.silent) return;
    if (const auto* log = std::get_if<LogText>(&event)) {
      job.progress.AroundOutput(log->text, [&] { Echo(job.silentLog, log->text); });
    } else if (const auto* progress = std::get_if<Progress>(&event)) {
      if (progress->sending) {
        job.progress.Update(progress->blockSent, progress->blockTotal);
      } else {
        job.progress.End();
      }
    } else if (std::holds_alternative<Outcome>(event)) {
      job.progress.End();
    }
  };
}

}  // namespace tolvar
