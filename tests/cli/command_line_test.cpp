// The command line: which run it asks for, and the mistakes it refuses.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvar {
namespace {

// One command line and what parsing it must give: the mode, and whether an error text is set.
struct Case {
  std::vector<const char*> args;  // after the program's path
  RunMode mode;
  bool error;
};

// Puts the program name in front as argv[0], so each row lists only its switches. The same name
// starts `whole` in the Values test.
CommandLine Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "ZRVuzaradUZ");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, ModesAndMistakes) {
  // The rows show that --help and --version win over any other switch, even an unknown one. A
  // refused line keeps the first mode it named, so "--list --check" stays List, and a refused line
  // that names no mode stays Window.
  const Case cases[] = {
      {{}, RunMode::Window, false},
      {{"-silent"}, RunMode::Silent, false},
      {{"--no-silent-run"}, RunMode::Silent, false},  // "-silent" counts anywhere
      {{"-Silent"}, RunMode::Window, false},
      {{"/Embedding"}, RunMode::Window, false},       // the automation switches are not ours to refuse
      {{"-silent", "--json", "--firmware", "a.bin"}, RunMode::Silent, false},
      {{"--list"}, RunMode::List, false},
      {{"--list", "--usb-path", "1-1.3", "--json"}, RunMode::List, false},
      {{"--check"}, RunMode::Check, false},
      {{"--check", "a.kvx", "--json"}, RunMode::Check, false},
      {{"--info=a.kvx"}, RunMode::Info, false},
      {{"--history", "--csv", "--serial", "S1", "--since", "2026-12-15"}, RunMode::History, false},
      {{"--station", "--firmware", "a.kvx", "--count", "4"}, RunMode::Station, false},
      {{"--help", "--bogus"}, RunMode::Help, false},
      {{"--list", "--version"}, RunMode::Version, false},
      {{"--bogus"}, RunMode::Window, true},
      {{"--info"}, RunMode::Info, true},
      {{"--info", "--json"}, RunMode::Info, true},  // a switch is no file name
      {{"--list", "--check"}, RunMode::List, true},
      {{"--json"}, RunMode::Window, true},
      {{"--history", "--csv", "--json"}, RunMode::History, true},
      {{"--history", "--since", "yesterday"}, RunMode::History, true},
      {{"--csv"}, RunMode::Window, true},
      {{"--list", "--firmware", "a.kvx"}, RunMode::List, true},
      {{"--station"}, RunMode::Station, true},  // needs the firmware
      {{"--station", "--firmware", "a.kvx", "--count", "0"}, RunMode::Station, true},
      {{"-silent", "--usb-path", "1-1", "--tty", "/dev/ttyUSB0"}, RunMode::Silent, true},
      {{"--info", "a", "--count", "2"}, RunMode::Info, true},
  };
  // The switches joined with spaces name the failing row in the trace. Streaming cl.error shows
  // why a line was refused when no refusal was expected.
  for (const Case& c : cases) {
    std::string line;
    for (const char* a : c.args) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    const CommandLine cl = Parse(c.args);
    EXPECT_EQ(cl.mode, c.mode);
    EXPECT_EQ(!cl.error.empty(), c.error) << cl.error;
  }
}

// A value may follow "=" or come as the next argument. --history without --csv or --json formats
// as Table, and whole joins argv with single spaces, program name first.
TEST(CommandLine, Values) {
  CommandLine cl = Parse({"--check", "fw.kvx"});
  EXPECT_EQ(cl.firmware, "fw.kvx");
  cl = Parse({"--history", "--serial=S7", "--since", "2026-12-15T08:30"});
  EXPECT_EQ(cl.serial, "S7");
  EXPECT_EQ(cl.since, "2026-12-15T08:30");
  EXPECT_EQ(cl.historyFormat, HistoryFormat::Table);
  cl = Parse({"-silent", "--usb-path", "1-1.3"});
  EXPECT_EQ(cl.usbPath, "1-1.3");
  EXPECT_EQ(cl.whole, "ZRVuzaradUZ -silent --usb-path 1-1.3");
  EXPECT_EQ(Parse({"--station", "--firmware", "x", "--count", "3"}).count, 3);
}

// Accepted: a date alone, or hours and minutes with optional seconds and fraction, after T or a
// space, with Z or a ±hh:mm or ±hhmm offset. Refused: month 13, day 00, a two-digit year, hour 24,
// an hour with no minutes, one-digit seconds, a one-digit offset and trailing text.
TEST(CommandLine, IsoDatesAndTimes) {
  for (const char* good : {"2026-12-15", "2026-12-15T08:30", "2026-12-15 08:30:59", "2026-12-15T08:30:59.123+01:00",
                           "2026-12-15T08:30Z", "2026-01-31T23:59:00-0500"}) {
    EXPECT_TRUE(IsIsoDateOrTime(good)) << good;
  }
  for (const char* bad : {"", "2026-13-01", "2026-12-00", "26-12-15", "2026-12-15T24:00", "2026-12-15T08",
                          "2026-12-15T08:30:5", "2026-12-15T08:30+1", "2026-12-15x", "yesterday"}) {
    EXPECT_FALSE(IsIsoDateOrTime(bad)) << bad;
  }
}

// An absolute path comes back unchanged. A relative one gains a leading '/' and loses its ".."
// step but keeps the file name.
TEST(CommandLine, PathsFromTheCommandLineBecomeAbsolute) {
  EXPECT_EQ(AbsolutePath("/a/b.kvx"), "/a/b.kvx");
  const std::string made = AbsolutePath("x/../b.kvx");
  EXPECT_EQ(made.front(), '/');
  EXPECT_TRUE(made.ends_with("/b.kvx")) << made;
  EXPECT_EQ(made.find(".."), std::string::npos);
}

}  // namespace
}  // namespace tolvar
