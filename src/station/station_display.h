#pragma once
// How the station shows its scanners: a line each on a terminal, redrawn in
// place with the finished rows kept above; plain lines when standard output
// is not a terminal; JSON Lines with --json. The station window is one more.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/json_lines.h"
#include "station/station_row.h"

namespace tolvar {

class StationDisplay {
 public:
  virtual ~StationDisplay() = default;
  // The rows now, oldest first (finished ones included until cleared).
  virtual void Show(const std::vector<StationRow>& rows) = 0;
  // An event of a row's run, as its JSON object (for JSON output).
  virtual void RunEvent(const StationRow& row, const Json& event) { (void)row, (void)event; }
  // A line for people ("Waiting for scanners", Ctrl-C).
  virtual void Say(const std::string& text) = 0;
  // How the operator ends the station here, for the first line.
  virtual std::string HowToEnd() const { return "Ctrl-C ends"; }
  // The end: how many were upgraded, failed, were interrupted.
  virtual void Summary(int succeeded, int failed, int interrupted) {
    Say(std::to_string(succeeded) + " succeeded, " + std::to_string(failed) + " failed, " +
        std::to_string(interrupted) + " interrupted.");
  }
};

// Standard output: a terminal (lines redrawn) or not (a line per change of
// state); `json`: JSON Lines, each run's events tagged with its USB path and
// serial.
std::unique_ptr<StationDisplay> TerminalStationDisplay(std::FILE* out, bool terminal);
std::unique_ptr<StationDisplay> JsonStationDisplay(JsonLines& json);

// A row's outcome in words: "succeeded", "failed: stopped (210)",
// "interrupted: unplugged (211)"; "running" while it runs.
std::string RowOutcome(const StationRow& row);

// A row as one line of text: path, serial, model, versions, phase, a bar of
// `barWidth` characters (none when 0), the outcome.
std::string RowLine(const StationRow& row, int barWidth);

}  // namespace tolvar
