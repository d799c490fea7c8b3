/*
 * Turns the station's rows into output in one of two ways. `Terminal` redraws the running rows in
 * place with ANSI escapes, or writes plain lines when output is not a terminal. `JsonDisplay`
 * writes JSON Lines. Both get the full row list on each `Show` call and keep a per-row map keyed
 * by `StationRow::number`, so that each finished row (or each plain-text change) is written only
 * once. `RowLine` and `RowOutcome` build the text that both the terminal and the plain output use.
 */
#include "station/station_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <map>

namespace tolvar {

// Interrupted leaves the switch and reaches the final return, and so does any value outside the
// four cases.
const char* RowStateName(RowState state) {
  switch (state) {
    case RowState::Running:
      return "running";
    case RowState::Succeeded:
      return "succeeded";
    case RowState::Failed:
      return "failed";
    case RowState::Interrupted:
      break;
  }
  return "interrupted";
}

// Each text field shows "?" when empty, except `versionAfter`, which stays blank. A running row
// adds its phase ("starting" before the first), an optional bar and the percentage. Any other row
// adds its outcome words.
std::string RowLine(const StationRow& row, int barWidth) {
  auto or_ = [](const std::string& text, const char* none) { return text.empty() ? std::string(none) : text; };
  char head[160];
  std::snprintf(head, sizeof head, "%-9s %-10s %-13s %8s -> %-8s ", row.usbPath.c_str(), or_(row.serial, "?").c_str(),
                or_(row.model, "?").c_str(), or_(row.versionBefore, "?").c_str(), or_(row.versionAfter, "").c_str());
  std::string line = head;
  if (row.state == RowState::Running) {
    char tail[64];
    std::snprintf(tail, sizeof tail, "%-23s ", or_(row.phase, "starting").c_str());
    line += tail;
    if (barWidth > 0) {
      // For example, `percent` 50 with `barWidth` 12 gives 6 '#' and 6 '.', so the tail reads
      // "[######......] 50%".
      const int filled = row.percent * barWidth / 100;
      line += "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(barWidth - filled), '.') +
              "] ";
    }
    line += std::to_string(row.percent) + "%";
    if (!row.present) line += "  (not on USB now)";
  } else {
    line += RowOutcome(row);
  }
  return line;
}

// For example, Failed with outcome "stopped" and code 210 gives "failed: stopped (210)". An
// outcome equal to the state name is not repeated, and a zero code is left out.
std::string RowOutcome(const StationRow& row) {
  std::string words = RowStateName(row.state);
  if (row.state == RowState::Running) return words;
  if (!row.outcome.empty() && row.outcome != words) words += ": " + row.outcome;
  if (row.code != 0) words += " (" + std::to_string(row.code) + ")";
  return words;
}

namespace {

constexpr int kBarWidth = 12;

class Terminal final : public StationDisplay {
 public:
  Terminal(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

  void Show(const std::vector<StationRow>& rows) override {
    if (!terminal_) {
      ShowPlain(rows);
      return;
    }
    // Rows that finished go above, once, where they stay; the running ones
    // are drawn again below them.
    std::string text = "\r\033[" + std::to_string(drawn_) + "A";
    // With nothing drawn before, the cursor stays on its line. A cursor-up with a count of 0 would
    // still move up one line under the usual terminal rule that treats 0 as 1.
    if (drawn_ == 0) text = "\r";
    for (const StationRow& row : rows) {
      // `kept_` remembers the rows already printed as finished, so each is written exactly once
      // and then scrolls up with the output.
      if (row.state == RowState::Running || kept_.count(row.number)) continue;
      kept_[row.number] = true;
      text += "\033[K" + Colour(row.state) + Fit(RowLine(row, 0)) + "\033[0m\n";
    }
    int drawn = 0;
    for (const StationRow& row : rows) {
      if (row.state != RowState::Running) continue;
      text += "\033[K" + Fit(RowLine(row, kBarWidth)) + "\n";
      ++drawn;
    }
    // Erases everything below the new block, which clears lines left over when fewer rows are
    // running than last time.
    text += "\033[J";
    drawn_ = drawn;
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
  }

  void Say(const std::string& text) override {
    // Removes the running block first, so the message takes its place. `drawn_` is reset so the
    // next `Show` draws its block below the message instead of moving up over it.
    if (terminal_ && drawn_ > 0) {
      std::fprintf(out_, "\r\033[%dA\033[J", drawn_);
      drawn_ = 0;
    }
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
  }

 private:
  // One line each, and each change of state once.
  void ShowPlain(const std::vector<StationRow>& rows) {
    for (const StationRow& row : rows) {
      const std::string state = std::string(RowStateName(row.state)) + "/" + row.phase;
      if (said_[row.number] == state) continue;
      said_[row.number] = state;
      std::fprintf(out_, "%s\n", RowLine(row, 0).c_str());
    }
    std::fflush(out_);
  }

  // The outcome in colour as well as in words.
  static std::string Colour(RowState state) {
    switch (state) {
      case RowState::Succeeded:
        return "\033[32m";
      case RowState::Failed:
        return "\033[31m";
      case RowState::Interrupted:
        return "\033[33m";
      case RowState::Running:
        break;
    }
    return "";
  }

  std::string Fit(const std::string& line) const {
    winsize size{};
    // Falls back to 80 columns when the window size cannot be read. Cutting the line to one less
    // than the width keeps it from wrapping, since a wrapped line would make `drawn_` undercount
    // the lines to move back up.
    const int columns = ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    return line.substr(0, static_cast<size_t>(columns - 1));
  }

  std::FILE* out_;
  bool terminal_;
  int drawn_ = 0;
  std::map<int, bool> kept_;
  std::map<int, std::string> said_;
};

class JsonDisplay final : public StationDisplay {
 public:
  explicit JsonDisplay(JsonLines& json) : json_(json) {}

  void Show(const std::vector<StationRow>& rows) override {
    for (const StationRow& row : rows) {
      // Only finished rows are written, each once, tracked by `done_`.
      if (row.state == RowState::Running || done_[row.number]) continue;
      done_[row.number] = true;
      Json j = Json::object();
      j["usb_path"] = row.usbPath;
      j["serial"] = row.serial;
      j["model"] = row.model;
      j["version_before"] = row.versionBefore;
      j["version_after"] = row.versionAfter;
      j["state"] = RowStateName(row.state);
      j["code"] = row.code;
      j["outcome"] = row.outcome;
      json_.Write("station_scanner", j);
    }
  }

  void RunEvent(const StationRow& row, const Json& event) override {
    Json tagged = Json::object();
    tagged["usb_path"] = row.usbPath;
    tagged["serial"] = row.serial;
    // The run's own "event" and "time" keys are dropped, and the row's USB path and serial are
    // added. An event without an "event" key is written under the name "run".
    for (const auto& [key, value] : event.items()) {
      if (key != "event" && key != "time") tagged[key] = value;
    }
    // A run's own first and last lines must not read as the station's.
    std::string name = event.value("event", "run");
    if (name == "start" || name == "result") name = "run_" + name;
    json_.Write(name, tagged);
  }

  void Say(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }

  void Summary(int succeeded, int failed, int interrupted) override {
    // The base class sends the human-readable count through `Say`, which goes to standard error
    // here. The JSON record then follows it.
    StationDisplay::Summary(succeeded, failed, interrupted);
    json_.Write("station_summary", Json{{"succeeded", succeeded}, {"failed", failed}, {"interrupted", interrupted}});
  }

 private:
  JsonLines& json_;
  std::map<int, bool> done_;
};

}  // namespace

std::unique_ptr<StationDisplay> TerminalStationDisplay(std::FILE* out, bool terminal) {
  return std::make_unique<Terminal>(out, terminal);
}

std::unique_ptr<StationDisplay> JsonStationDisplay(JsonLines& json) { return std::make_unique<JsonDisplay>(json); }

}  // namespace tolvar
