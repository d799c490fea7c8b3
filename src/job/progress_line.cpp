/*
 * Draws one progress line on standard error, redrawn in place with a carriage return and
 * erase-to-end-of-line, and keeps it clear of the log text. Update notes when a block's sending
 * starts, limits redraws to one per kRefreshMs, and has FormatProgress build the text that Draw
 * writes. End and AroundOutput erase the line first. AroundOutput also counts the column where the
 * log's last line ends, so Draw can put the line under an unfinished log line and Erase can return
 * there. Every public method holds mutex_, and the private ones run only under it.
 */
#include "job/progress_line.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

namespace tolvar {

namespace {

constexpr int kMinRateMs = 1000;  // a rate over less time says little
constexpr int kDefaultColumns = 80;

class StandardError final : public ProgressTerminal {
 public:
  explicit StandardError(int logFd) : logFd_(logFd) {}
  // A TERM of "dumb" counts as no terminal even on a tty, so no escape sequences are ever sent to
  // it.
  bool IsTerminal() override {
    const char* term = std::getenv("TERM");
    return isatty(STDERR_FILENO) == 1 && !(term && std::strcmp(term, "dumb") == 0);
  }
  // Both descriptors must be the same character device, for example the same pseudo-terminal. With
  // standard output redirected to a file, S_ISCHR fails and the log column is not tracked.
  bool SharesScreenWithOutput() override {
    struct stat out, err;
    return fstat(logFd_, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && S_ISCHR(out.st_mode) &&
           S_ISCHR(err.st_mode) && out.st_rdev == err.st_rdev;
  }
  int Columns() override {
    struct winsize size {};
    // A failed ioctl gives 0, which Width turns into 80 columns.
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  }
  // Keeps writing after short writes and retries on EINTR. Any other error, or a write of zero
  // bytes, drops the rest of the bytes without a report.
  void Write(const std::string& bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  const int logFd_;
};

// Counts under 1024 are shown exactly. Larger ones are divided by 1024 until under 1024, stopping
// at TiB, with one decimal: 1536 gives "1.5 KiB" and 5242880 gives "5.0 MiB".
std::string Bytes(int64_t n) {
  char text[32];
  if (n < 1024) {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(n));
    return text;
  }
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(n) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace

std::unique_ptr<ProgressTerminal> StandardErrorTerminal(int logFd) { return std::make_unique<StandardError>(logFd); }

// Hours are not capped: 90061 seconds gives "25:01:01".
std::string Duration(int64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

// Computes left times elapsedMs divided by the bytes per second, rounded up by adding divisor
// minus one. For 1000 bytes left after 500 sent in 2000 ms: (1000*2000 + 499999) / 500000 = 4
// seconds. Sending more than total counts as 0 left.
int64_t SecondsLeft(int64_t sent, int64_t total, int64_t sentSinceStart, int64_t elapsedMs) {
  if (elapsedMs < kMinRateMs || sentSinceStart <= 0) return -1;
  const int64_t left = total > sent ? total - sent : 0;
  const int64_t perSecond = sentSinceStart * 1000;
  return (left * elapsedMs + perSecond - 1) / perSecond;
}

// The percent is clamped to 0..100, and a total of 0 shows 0%. For 524288 of 2097152 bytes the
// text is " 25%  512.0 KiB of 2.0 MiB".
std::string FormatProgress(int64_t sent, int64_t total, int64_t sentSinceStart, int64_t elapsedMs) {
  int64_t percent = total > 0 ? sent * 100 / total : 0;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  char head[16];
  std::snprintf(head, sizeof head, "%3d%%", static_cast<int>(percent));
  std::string line = std::string(head) + "  " + Bytes(sent) + " of " + Bytes(total);
  if (elapsedMs < kMinRateMs) return line;
  line += "  " + Bytes(sentSinceStart * 1000 / elapsedMs) + "/s";
  const int64_t left = SecondsLeft(sent, total, sentSinceStart, elapsedMs);
  if (left < 0) return line;
  return line + "  " + Duration(left) + " left";
}

ProgressLine::ProgressLine() : ProgressLine(StandardErrorTerminal()) {}

ProgressLine::ProgressLine(std::unique_ptr<ProgressTerminal> terminal) : terminal_(std::move(terminal)) {}

// Erases a line still on screen so it does not stay behind the program's last output.
ProgressLine::~ProgressLine() { End(); }

// Clears checked_ so the next draw asks the new terminal what it is.
void ProgressLine::UseTerminal(std::unique_ptr<ProgressTerminal> terminal) {
  std::lock_guard<std::mutex> lock(mutex_);
  terminal_ = std::move(terminal);
  checked_ = false;
}

// Asks once per terminal. Only a real terminal is asked whether it shares the screen with standard
// output.
bool ProgressLine::Terminal() {
  if (!checked_) {
    checked_ = true;
    isTerminal_ = terminal_->IsTerminal();
    sameScreen_ = isTerminal_ && terminal_->SharesScreenWithOutput();
  }
  return isTerminal_;
}

int ProgressLine::Width() {
  int columns = terminal_->Columns();
  return columns > 0 ? columns : kDefaultColumns;
}

void ProgressLine::Update(int64_t sent, int64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Terminal()) return;
  const int64_t now = NowMs();
  // A new block, or counts that started again: the rate starts afresh.
  if (!sending_ || sent < lastSent_) {
    sending_ = true;
    startMs_ = now;
    startSent_ = sent;
    text_.clear();
  }
  lastSent_ = sent;
  // With no known total, the block's start is still recorded but nothing is drawn.
  if (total <= 0) return;
  // An empty text_ means a new block, so its first draw skips the throttle.
  if (!text_.empty() && now - drawnMs_ < kRefreshMs) return;
  text_ = FormatProgress(sent, total, sent - startSent_, now - startMs_);
  drawnMs_ = now;
  Draw();
}

void ProgressLine::End() {
  std::lock_guard<std::mutex> lock(mutex_);
  Erase();
  sending_ = false;
  text_.clear();
}

// Echo runs under the lock, so no other thread's Update can draw between the erase and the text.
// Tabs move to the next multiple of 8: "abc\tde" leaves the column at 10.
void ProgressLine::AroundOutput(const std::string& text, const std::function<void()>& echo) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Terminal()) {
    echo();
    return;
  }
  Erase();
  echo();
  if (sameScreen_) {
    for (char c : text) {
      if (c == '\n') logColumn_ = 0;
      else if (c == '\t') logColumn_ = (logColumn_ / 8 + 1) * 8;
      else if (c != '\r') ++logColumn_;
    }
  }
  if (!text_.empty()) Draw();
}

void ProgressLine::Draw() {
  const int width = Width();
  std::string out;
  // Only on the first draw after an erase, and only when the log's line is unfinished. below_
  // tells Erase to move back up.
  if (!shown_ && sameScreen_ && logColumn_ > 0) {
    // The log's line is not finished: the progress goes under it.
    out = "\r\n";
    below_ = true;
  }
  // One column short of the width, so that the terminal never wraps it.
  out += "\r" + text_.substr(0, static_cast<size_t>(width - 1)) + "\033[K";
  terminal_->Write(out);
  shown_ = true;
}

void ProgressLine::Erase() {
  if (!shown_) return;
  std::string out = "\r\033[K";
  if (below_) {
    // Back to where the log's text ends.
    out += "\033[A";
    // A log line that wrapped ends at its length modulo the width: 100 characters on 80 columns
    // leaves the cursor 20 columns right.
    const int column = logColumn_ % Width();
    if (column > 0) out += "\033[" + std::to_string(column) + "C";
  }
  terminal_->Write(out);
  shown_ = below_ = false;
}

}  // namespace tolvar
