/*
 * Turns argv into a CommandLine. ParseCommandLine copies every argument, joins them into `whole`,
 * then walks them from the second one through a Parser that records each mode switch in the order
 * given and fills the fields the switches name. After all arguments are read it settles the mode:
 * --help or --version wins, otherwise at most one mode switch is allowed, otherwise "-silent"
 * anywhere gives a silent run, otherwise the window. It then checks that the switches given fit
 * that mode. Nothing is thrown: the first problem found is kept in `error` and later ones are
 * dropped.
 */
#include "cli/command_line.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace tolvar {

namespace {

// Holds the state of one pass; `modes` keeps every mode switch in order so that conflicts can be
// judged once the whole line is read.
struct Parser {
  CommandLine& cl;
  std::vector<RunMode> modes;

  // Only the first failure is kept, so later complaints about the same command line never hide its
  // cause.
  void Fail(const std::string& why) {
    if (cl.error.empty()) cl.error = why;
  }

  // The value of `name`: after "=" in the same argument, else the next one.
  bool Value(size_t& i, const std::string& arg, const std::string& name, std::string& value) {
    // Is has already matched, so a longer argument has '=' here: "--tty=/dev/ttyUSB0" gives
    // "/dev/ttyUSB0" without consuming the next argument.
    if (arg.size() > name.size() && arg[name.size()] == '=') {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < cl.args.size() && cl.args[i + 1].compare(0, 2, "--") != 0) {
      // A switch is no value ("--info --json"); "--info=--x" names such a file.
      value = cl.args[++i];
    } else {
      Fail(name + " needs a value");
      return false;
    }
    // "--serial=" or an empty next argument count as a missing value; the false return lets
    // callers skip their own checks of it.
    if (value.empty()) Fail(name + " needs a value");
    return !value.empty();
  }

  static bool Is(const std::string& arg, const char* name) {
    const std::string n = name;
    // Matches the name exactly or the name followed by '=', so "--checker" is not "--check" while
    // "--check=a.bin" is.
    return arg == n || (arg.size() > n.size() && arg.compare(0, n.size(), n) == 0 && arg[n.size()] == '=');
  }

  // Handles cl.args[i] and advances i past any value it consumes, so the caller's loop continues
  // after that value.
  void One(size_t& i) {
    const std::string arg = cl.args[i];
    if (arg == "--help") {
      modes.push_back(RunMode::Help);
    } else if (arg == "--version") {
      modes.push_back(RunMode::Version);
    } else if (arg == "--json") {
      cl.json = true;
    } else if (arg == "--list") {
      modes.push_back(RunMode::List);
    } else if (arg == "--station") {
      modes.push_back(RunMode::Station);
    } else if (arg == "--history") {
      modes.push_back(RunMode::History);
    } else if (arg == "--csv") {
      cl.historyFormat = HistoryFormat::Csv;
      csv = true;
    } else if (Is(arg, "--check")) {
      modes.push_back(RunMode::Check);
      // The file is optional: the next argument when it is not a switch.
      if (arg.size() > 7) {
        Value(i, arg, "--check", cl.firmware);
      } else if (i + 1 < cl.args.size() && cl.args[i + 1].compare(0, 1, "-") != 0) {
        cl.firmware = cl.args[++i];
      }
    } else if (Is(arg, "--info")) {
      modes.push_back(RunMode::Info);
      Value(i, arg, "--info", cl.infoFile);
    } else if (Is(arg, "--firmware")) {
      // cl.firmware is already set by an earlier --firmware or by an earlier "--check FILE", and
      // either one makes this fail.
      if (!cl.firmware.empty()) Fail("name the firmware file once");
      Value(i, arg, "--firmware", cl.firmware);
      firmwareSwitch = true;
    } else if (Is(arg, "--serial")) {
      Value(i, arg, "--serial", cl.serial);
    } else if (Is(arg, "--since")) {
      if (Value(i, arg, "--since", cl.since) && !IsIsoDateOrTime(cl.since)) {
        Fail("--since wants a date such as 2026-12-15 or 2026-12-15T08:30");
      }
    } else if (Is(arg, "--usb-path")) {
      Value(i, arg, "--usb-path", cl.usbPath);
    } else if (Is(arg, "--tty")) {
      Value(i, arg, "--tty", cl.tty);
    } else if (Is(arg, "--count")) {
      std::string n;
      if (Value(i, arg, "--count", n)) {
        char* end = nullptr;
        const long v = std::strtol(n.c_str(), &end, 10);
        // "12x" leaves `end` on 'x' and fails; 0 and values above 100000 fail the range.
        if (*end != '\0' || v < 1 || v > 100000) Fail("--count wants a number of scanners, 1 or more");
        cl.count = static_cast<int>(v);
      }
    } else if (arg.compare(0, 2, "--") == 0 && arg.find("-silent") == std::string::npos) {
      Fail("unknown switch " + arg);
    }
  }

  // These record switches that their fields cannot show: historyFormat starts at Table, and
  // cl.firmware may also come from --check FILE.
  bool csv = false, firmwareSwitch = false;
};

}  // namespace

// Empty and absolute paths come back unchanged, and so does the path when the working folder
// cannot be read; "fw/../a.bin" in /home/u becomes "/home/u/a.bin".
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  return error ? path : (cwd / path).lexically_normal().string();
}

bool IsIsoDateOrTime(const std::string& text) {
  // A pattern: 'd' a digit, anything else itself; the optional tails follow.
  auto matches = [&](size_t at, const char* pattern) {
    for (size_t k = 0; pattern[k]; ++k) {
      if (at + k >= text.size()) return false;
      const char c = text[at + k];
      if (pattern[k] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != pattern[k]) return false;
    }
    return true;
  };
  // Reads only digits that matches has already checked.
  auto number = [&](size_t at, size_t n) { return std::atoi(text.substr(at, n).c_str()); };
  if (!matches(0, "dddd-dd-dd")) return false;
  // Month must be 1 to 12 and day 1 to 31, whatever the month.
  if (number(5, 2) < 1 || number(5, 2) > 12 || number(8, 2) < 1 || number(8, 2) > 31) return false;
  size_t at = 10;
  if (at == text.size()) return true;
  // After the date comes a 'T' or a blank, then hours and minutes; "2026-12-15T08:30" leaves at at
  // 16.
  if ((text[at] != 'T' && text[at] != ' ') || !matches(at + 1, "dd:dd")) return false;
  if (number(at + 1, 2) > 23 || number(at + 4, 2) > 59) return false;
  at += 6;
  // Optional seconds, then an optional fraction that must have at least one digit: ":05.123"
  // passes, ":05." does not.
  if (matches(at, ":dd")) {
    if (number(at + 1, 2) > 59) return false;
    at += 3;
    if (at < text.size() && text[at] == '.') {
      ++at;
      const size_t digits = at;
      while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
      if (at == digits) return false;
    }
  }
  // The tail is nothing, 'Z', "+01:00" or "+0100", and each must end the text exactly.
  if (at == text.size()) return true;
  if (text[at] == 'Z') return at + 1 == text.size();
  if (text[at] != '+' && text[at] != '-') return false;
  if (matches(at + 1, "dd:dd")) return at + 6 == text.size();
  return matches(at + 1, "dddd") && at + 5 == text.size();
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine cl;
  // A null argv entry becomes an empty string, so args keeps one entry for each of argc.
  for (int i = 0; i < argc; ++i) cl.args.emplace_back(argv[i] ? argv[i] : "");
  // The "-silent" search below runs on this joined string, so it finds the word inside any
  // argument.
  for (size_t i = 0; i < cl.args.size(); ++i) cl.whole += (i ? " " : "") + cl.args[i];
  Parser p{cl, {}};
  // Starts at 1 to skip the program's path.
  for (size_t i = 1; i < cl.args.size(); ++i) p.One(i);

  // With several mode switches, --help or --version returns at once with the error cleared and no
  // further checks; otherwise the error is set and the first mode is kept.
  if (p.modes.size() > 1) {
    // --help and --version win over everything, as users expect.
    for (RunMode m : {RunMode::Help, RunMode::Version}) {
      for (RunMode given : p.modes) {
        if (given == m) {
          cl.mode = m;
          cl.error.clear();
          return cl;
        }
      }
    }
    p.Fail("--list, --check, --info, --history and --station go one at a time");
  }
  // "-silent" decides the mode only when no mode switch was given; with --list it changes nothing.
  const bool silent = cl.whole.find("-silent") != std::string::npos;
  if (!p.modes.empty()) {
    cl.mode = p.modes.front();
  } else if (silent) {
    cl.mode = RunMode::Silent;
  }
  if (cl.mode == RunMode::Help || cl.mode == RunMode::Version) {
    cl.error.clear();  // asking for help is never wrong
    return cl;
  }

  const bool history = cl.mode == RunMode::History;
  if (p.csv && cl.json) p.Fail("--csv and --json do not go together");
  // These checks run once the mode is known, so switch order does not matter: "--serial X
  // --history" is accepted.
  if (!history && (p.csv || !cl.serial.empty() || !cl.since.empty())) {
    p.Fail("--csv, --serial and --since go with --history");
  }
  // Window is allowed because "--firmware a.bin" with no mode switch and no "-silent" opens the
  // window with that file.
  if (p.firmwareSwitch && cl.mode != RunMode::Window && cl.mode != RunMode::Silent && cl.mode != RunMode::Check &&
      cl.mode != RunMode::Station) {
    p.Fail("--firmware goes with -silent, --check or --station");
  }
  if (cl.mode == RunMode::Station && cl.firmware.empty()) p.Fail("--station needs --firmware FILE");
  if (cl.count > 0 && cl.mode != RunMode::Station) p.Fail("--count goes with --station");
  if (cl.json && cl.mode == RunMode::Window) p.Fail("--json goes with -silent, --list, --check, --info, --history or --station");
  if ((!cl.usbPath.empty() || !cl.tty.empty()) && cl.mode != RunMode::Silent && cl.mode != RunMode::Check &&
      cl.mode != RunMode::List) {
    p.Fail("--usb-path and --tty go with -silent, --check or --list");
  }
  if (!cl.usbPath.empty() && !cl.tty.empty()) p.Fail("--usb-path and --tty do not go together");
  return cl;
}

}  // namespace tolvar
