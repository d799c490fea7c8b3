#pragma once
// The program's command line: the window, a silent run, or one of the
// scripting commands, and their switches.
#include <string>
#include <vector>

namespace tolvar {

enum class RunMode {
  Window,   // no switch: the upgrade window
  Silent,   // "-silent" anywhere on the command line
  List,     // --list
  Check,    // --check [FILE]
  Info,     // --info FILE
  History,  // --history
  Station,  // --station
  Help,     // --help
  Version,  // --version
};

enum class HistoryFormat { Table, Csv, Json };

struct CommandLine {
  RunMode mode = RunMode::Window;
  std::vector<std::string> args;  // every argument, the program's path first
  std::string whole;              // args joined by blanks, as the dialog reads it
  bool json = false;
  std::string firmware;     // --firmware FILE, or --check FILE
  std::string infoFile;     // --info FILE
  HistoryFormat historyFormat = HistoryFormat::Table;
  std::string serial;       // --serial S
  std::string since;        // --since DATE
  std::string usbPath;      // --usb-path P
  std::string tty;          // --tty NODE
  int count = 0;            // --count N (0: no limit)
  std::string error;        // what is wrong with it; "" when nothing
};

// Reads the command line. "-silent" counts anywhere, also inside another
// argument; arguments the program does not know are left alone unless they
// start with "--" (a misspelt switch is an error, not a silent surprise).
// Switches take their value as the next argument or after "=".
CommandLine ParseCommandLine(int argc, const char* const* argv);

// A path given on the command line, made absolute against the working
// folder (the program may look for files from another folder).
std::string AbsolutePath(const std::string& path);

// An ISO 8601 date ("2026-12-15") or date and time ("2026-12-15T08:30",
// seconds and an offset optional).
bool IsIsoDateOrTime(const std::string& text);

}  // namespace tolvar
