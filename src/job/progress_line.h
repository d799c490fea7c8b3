#pragma once
// The transfer's progress on standard error when that is a terminal: one
// line redrawn in place (percent, bytes sent of total, rate, time left),
// kept off the log text that a silent run writes to standard output.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tolvar {

// Where the line goes. The real one is standard error; tests stand in for a
// terminal.
class ProgressTerminal {
 public:
  virtual ~ProgressTerminal() = default;
  // A terminal that moves its cursor on escape sequences.
  virtual bool IsTerminal() = 0;
  // Standard output shows on the same terminal.
  virtual bool SharesScreenWithOutput() = 0;
  // Its width, 0 when unknown.
  virtual int Columns() = 0;
  virtual void Write(const std::string& bytes) = 0;
};

// Standard error; the log text goes to `logFd` (standard output, or standard
// error itself when standard output carries JSON).
std::unique_ptr<ProgressTerminal> StandardErrorTerminal(int logFd = 1);

// The line's text. Rate and time left come from the bytes sent since the
// block's sending began and the time since; they are left out during the
// first second.
std::string FormatProgress(int64_t sent, int64_t total, int64_t sentSinceStart, int64_t elapsedMs);
// The seconds the rest of a transfer takes at the rate so far (`sent` of
// `total`, `sentSinceStart` of them in `elapsedMs`), rounded up; -1 while
// that says little (under a second, or nothing sent yet).
int64_t SecondsLeft(int64_t sent, int64_t total, int64_t sentSinceStart, int64_t elapsedMs);
// "2:31", or "1:02:03" from an hour on.
std::string Duration(int64_t seconds);

// Safe to use from several threads.
class ProgressLine {
 public:
  static constexpr int kRefreshMs = 250;

  ProgressLine();  // standard error
  explicit ProgressLine(std::unique_ptr<ProgressTerminal> terminal);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  void UseTerminal(std::unique_ptr<ProgressTerminal> terminal);

  // A block is being sent: draws the line at once, then at most every
  // kRefreshMs on the process clock.
  void Update(int64_t sent, int64_t total);
  // The block or the job ended: the line is erased until the next Update.
  void End();
  // Runs `echo`, which writes `text` to standard output, with the line
  // erased; draws it again below the text afterwards.
  void AroundOutput(const std::string& text, const std::function<void()>& echo);

 private:
  bool Terminal();
  void Draw();
  void Erase();
  int Width();

  std::mutex mutex_;
  std::unique_ptr<ProgressTerminal> terminal_;
  bool checked_ = false, isTerminal_ = false, sameScreen_ = false;
  bool sending_ = false;  // between the block's first Update and End
  bool shown_ = false;    // the line is on the screen
  bool below_ = false;    // it went on a line of its own under the log's unfinished line
  int64_t startMs_ = 0, startSent_ = 0, lastSent_ = 0, drawnMs_ = 0;
  std::string text_;
  int logColumn_ = 0;  // length of the log's last line on the screen
};

}  // namespace tolvar
