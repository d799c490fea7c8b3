#pragma once
// --station: upgrades every scanner that is plugged in, each by a silent run
// of its own pinned to where it is plugged in, and shows them all.
#include <atomic>
#include <string>

#include "cli/command_line.h"
#include "station/station_display.h"

namespace tolvar {

struct StationSetup {
  std::string program;   // the program to start for each scanner (this one)
  std::string firmware;  // absolute path
  int count = 0;         // end after this many scanners; 0: until interrupted
  bool json = false;     // the runs report JSON to the station anyway; pass it on
  std::string folder;    // where each run gets its working folder
};

// What the station's signal handling tells the loop: 1 after the first
// Ctrl-C (start no new run, let the running ones finish), 2 after the
// second (stop them as STOP would).
using StationInterrupts = std::atomic<int>;

// Runs until `count` scanners are done or it is interrupted and the runs
// have ended. 0 when every scanner was upgraded, 107 otherwise.
int RunStation(const StationSetup& setup, StationDisplay& display, StationInterrupts& interrupts);

// The command: sets up the folders, the display and Ctrl-C, then runs. The
// signals must be held (HoldInterruptSignals) before the program's first
// thread.
int RunStationCommand(const CommandLine& cl, JsonLines* json);
// The firmware file checked and the station's folder made: 0, or the exit
// code when the station cannot start.
int PrepareStation(const CommandLine& cl, bool json, StationSetup* setup);
// The station on `display` (the terminal's, JSON, or the station window),
// with Ctrl-C watched on a thread of its own. Ctrl-C counts into
// `interrupts`, which others (the window's close) may count into too.
int RunStationOn(const StationSetup& setup, StationDisplay& display);
int RunStationOn(const StationSetup& setup, StationDisplay& display, StationInterrupts& interrupts);
// A folder of its own for this station's runs, below the log folder.
std::string StationFolder();

}  // namespace tolvar
