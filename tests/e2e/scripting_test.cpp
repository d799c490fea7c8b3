// The program as scripts use it, run as its own process against the
// `virtual-scanner` program: JSON Lines on standard output (every line parsed
// and checked against the documented objects), --list, --check, --info, the
// upgrade record through --history, and every exit code the program has.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/command_line.h"
#include "job/exit_codes.h"
#include "e2e/program_run.h"
#include "support/package_writer.h"
#include "support/temp_files.h"

namespace tolvar {
namespace {

using nlohmann::json;
using test::PackageWriter;
using test::PatternBytes;

// The JSON kinds a schema field may have; Any also lets null through, which the record's exit_code
// holds for a killed run.
enum class Type { Str, Int, Bool, Arr, Obj, Any };

// The documented objects: the fields each event carries besides "event" and
// "time" (more are allowed, none of these may be missing or of another type).
const std::map<std::string, std::vector<std::pair<const char*, Type>>>& Schema() {
  using T = Type;
  // Built on the first call and kept for the process. An event's listed fields must be present
  // with the given kind, while further fields go unchecked, so tests look at extras such as info's
  // blocks or signatures themselves.
  static const std::map<std::string, std::vector<std::pair<const char*, Type>>> schema = {
      {"start", {{"schema", T::Int}, {"program", T::Str}, {"version", T::Str}, {"command_line", T::Arr},
                 {"host", T::Str}, {"pid", T::Int}}},
      {"result", {{"code", T::Int}, {"outcome", T::Str}, {"shell_code", T::Int}}},
      {"found", {{"port", T::Str}, {"node", T::Str}, {"usb_mode", T::Str}, {"usb_path", T::Str}}},
      {"identified", {{"model", T::Str}, {"hardware_name", T::Str}, {"firmware_version", T::Str},
                      {"serial", T::Str}, {"information", T::Str}}},
      {"not_identified", {{"why", T::Str}}},
      {"file_checked", {{"verdict", T::Str}, {"file", T::Str}, {"package", T::Bool}, {"version", T::Str},
                        {"release", T::Str}, {"engine", T::Str}, {"products", T::Str}, {"hardware_name", T::Str}}},
      {"job_started", {{"blocks", T::Int}}},
      {"phase", {{"phase", T::Str}, {"block", T::Int}, {"blocks", T::Int}}},
      {"progress", {{"block", T::Int}, {"blocks", T::Int}, {"block_sent", T::Int}, {"block_total", T::Int},
                    {"job_sent", T::Int}, {"job_total", T::Int}, {"percent", T::Int}, {"sending", T::Bool}}},
      {"block_finished", {{"block", T::Int}, {"blocks", T::Int}, {"result", T::Int}}},
      {"log", {{"text", T::Str}, {"append", T::Bool}}},
      {"outcome", {{"result", T::Int}, {"exit_code", T::Int}, {"outcome", T::Str}, {"text", T::Str},
                   {"new_version", T::Str}, {"duration_ms", T::Int}}},
      {"scanner", {{"port", T::Str}, {"node", T::Str}, {"usb_mode", T::Str}, {"usb_path", T::Str},
                   {"usb_serial", T::Str}, {"model", T::Str}, {"firmware_version", T::Str}, {"serial", T::Str}}},
      {"check", {{"verdict", T::Str}, {"message", T::Str}, {"model", T::Str}, {"serial", T::Str},
                 {"version_before", T::Str}, {"file", T::Str}, {"package_version", T::Str}}},
      {"info", {{"file", T::Str}, {"kind", T::Str}, {"size", T::Int}, {"sha256", T::Str}, {"sound", T::Bool}}},
      {"run_start", {{"usb_path", T::Str}, {"serial", T::Str}, {"schema", T::Int}, {"pid", T::Int}}},
      {"run_result", {{"usb_path", T::Str}, {"serial", T::Str}, {"code", T::Int}, {"outcome", T::Str}}},
      {"station_scanner", {{"usb_path", T::Str}, {"serial", T::Str}, {"model", T::Str}, {"version_before", T::Str},
                           {"version_after", T::Str}, {"state", T::Str}, {"code", T::Int}, {"outcome", T::Str}}},
      {"station_summary", {{"succeeded", T::Int}, {"failed", T::Int}, {"interrupted", T::Int}}},
      {"record", {{"id", T::Int}, {"started", T::Str}, {"kind", T::Str}, {"serial", T::Str}, {"outcome", T::Str},
                  {"version_before", T::Str}, {"version_after", T::Str}, {"file_sha256", T::Str},
                  {"bytes_sent", T::Int}, {"exit_code", T::Any}}},
  };
  return schema;
}

// Maps a Type to the matching nlohmann::json test; Int accepts integral numbers only, so a count
// written as 3.0 fails.
bool HasType(const json& v, Type t) {
  switch (t) {
    case Type::Str: return v.is_string();
    case Type::Int: return v.is_number_integer();
    case Type::Bool: return v.is_boolean();
    case Type::Arr: return v.is_array();
    case Type::Obj: return v.is_object();
    case Type::Any: return true;
  }
  // Reached only for a value outside the enumerators, which then fails the check.
  return false;
}

// Parses every line of standard output and checks it against the schema;
// the first line must be "start" and the last "result" with `code`.
std::vector<json> JsonLinesOf(const std::string& out, int code) {
  std::vector<json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    // Parsed without exceptions: a line that is not JSON comes back discarded, is reported once
    // and skipped, so the remaining lines are still checked.
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON";
    if (j.is_discarded()) continue;
    EXPECT_TRUE(j.is_object());
    EXPECT_TRUE(j.contains("event") && j["event"].is_string());
    EXPECT_TRUE(j.contains("time") && j["time"].is_string() && IsIsoDateOrTime(j["time"].get<std::string>()));
    // A missing event becomes the empty name, which the schema does not list, so that line is
    // reported as undocumented.
    auto it = Schema().find(j.value("event", ""));
    EXPECT_NE(it, Schema().end()) << "an event the documentation does not name";
    if (it != Schema().end()) {
      for (const auto& [field, type] : it->second) {
        EXPECT_TRUE(j.contains(field) && HasType(j[field], type)) << "field " << field;
      }
    }
    lines.push_back(std::move(j));
  }
  // Without lines there is no front or back to inspect, so the run fails once and returns.
  if (lines.empty()) {
    ADD_FAILURE() << "no JSON at all";
    return lines;
  }
  EXPECT_EQ(lines.front()["event"], "start");
  EXPECT_EQ(lines.front()["schema"], 1);
  EXPECT_EQ(lines.back()["event"], "result");
  // The result line carries the full code, the outcome name OutcomeOf gives it, and the code
  // modulo 256 the shell sees; for 300 that is 44.
  EXPECT_EQ(lines.back()["code"], code);
  EXPECT_EQ(lines.back()["outcome"], OutcomeOf(code));
  EXPECT_EQ(lines.back()["shell_code"], code % 256);
  return lines;
}

// Keeps the lines whose event equals `name`, in output order; callers rely on that order when they
// take the last file_checked or the first outcome.
std::vector<json> Events(const std::vector<json>& lines, const std::string& name) {
  std::vector<json> out;
  for (const json& j : lines) {
    if (j["event"] == name) out.push_back(j);
  }
  return out;
}

class ScriptingTest : public ProgramRun {
 protected:
  // The exit status as the shell sees it.
  static int Code(const RunResult& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

  // The settings file as it stands in the program folder, so a test can tell whether a run rewrote
  // it.
  std::string Settings() { return test::LoadFileText(prog + "/" + kSettingsName); }
};

// A silent run with --json on every protocol: nothing but JSON on standard
// output, the log on standard error, the typed events of the run.
struct ProtocolRow {
  // scanner holds the virtual-scanner flags that choose the loader protocol; blocks is how many
  // blocks the package has, hence how many sending phases and block_finished events to expect.
  const char* name;
  std::vector<std::string> scanner;
  const char* hardwareName;
  int blocks;
};

TEST_F(ScriptingTest, JsonOfASilentRunOnEveryProtocol) {
  const ProtocolRow rows[] = {
      {"classic", {"--loader", "classic", "--usb-com", "--new-version", "3.07.001"}, "KD5310", 1},
      {"USB V1", {"--loader", "usbv1", "--usb-com", "--new-version", "3.07.001"}, "KD6452", 1},
      {"text commands", {"--loader", "command", "--usb-com", "--expected-blocks", "2", "--new-version", "3.07.001"},
       "KD6415", 2},
  };
  for (const ProtocolRow& row : rows) {
    SCOPED_TRACE(row.name);
    PackageWriter package;
    // Only the two-block row adds a kern block ahead of appl.
    if (row.blocks == 2) package.Block("kern", PatternBytes(6000, 1));
    package.Block("appl", PatternBytes(40000, 2)).Engine(row.hardwareName).Version("3.07.001");
    WritePackage(package);
    WriteSettings("fw.kvx", row.hardwareName);
    // Only the classic row has the tool write its loader files into the program folder before the
    // run.
    if (std::string(row.name) == "classic") {
      ASSERT_EQ(std::system(("'" + std::string(TOLVAR_VIRTUAL_SCANNER) + "' --make-loaders '" + prog + "'").c_str()),
                0);
    }
    StartScanner(row.scanner);
    RunResult r = RunWith({"-silent", "--json"}, 90);
    StopScanner();
    // A successful upgrade ends with 300, which the shell truncates.
    ASSERT_EQ(Code(r), 300 % 256) << r.err;
    const std::vector<json> lines = JsonLinesOf(r.out, 300);
    // Human text on standard error: every log text as it came, and the code.
    for (const json& log : Events(lines, "log")) {
      std::string text = log["text"];
      // Compared without carriage returns, so only the visible text has to appear in standard
      // error.
      text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
      EXPECT_NE(r.err.find(text), std::string::npos) << text;
    }
    EXPECT_NE(r.err.find("Exit code: 300"), std::string::npos);
    // The run's events.
    ASSERT_EQ(Events(lines, "identified").size(), 1u);
    EXPECT_EQ(Events(lines, "identified")[0]["hardware_name"], row.hardwareName);
    EXPECT_EQ(Events(lines, "file_checked").back()["verdict"], "suits");
    EXPECT_EQ(Events(lines, "job_started").size(), 1u);
    EXPECT_EQ(Events(lines, "block_finished").size(), static_cast<size_t>(row.blocks));
    const json outcome = Events(lines, "outcome").at(0);
    EXPECT_EQ(outcome["exit_code"], 300);
    EXPECT_EQ(outcome["new_version"], "3.07.001");
    std::vector<std::string> phases;
    for (const json& p : Events(lines, "phase")) phases.push_back(p["phase"]);
    // One sending phase per block, and the last phase of the run is default settings.
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "sending"), row.blocks);
    EXPECT_EQ(phases.back(), "default settings");
    // Progress: grows, ends at the total, at most four a second besides the
    // first and the last of each block.
    const std::vector<json> progress = Events(lines, "progress");
    ASSERT_FALSE(progress.empty());
    // job_sent never falls from one progress event to the next.
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i]["job_sent"], progress[i - 1]["job_sent"]);
    EXPECT_EQ(progress.back()["job_sent"], progress.back()["job_total"]);
    const int64_t ms = outcome["duration_ms"];
    // One event per 250 ms of the run, plus three per block for its first and last, plus one; a
    // 2000 ms run of two blocks may show 8 + 6 + 1 = 15.
    EXPECT_LE(static_cast<int64_t>(progress.size()), ms / 250 + 3 * row.blocks + 1) << progress.size();
  }
}

TEST_F(ScriptingTest, JsonEndsWithTheResultAlsoWhenNothingRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
  };
  // A settings file that cannot be read (a folder in its place): no file to send.
  ASSERT_TRUE(fs::create_directory(prog + "/" + kSettingsName));
  // A scanner is up, so each code below comes from the arguments or the settings file and not from
  // a missing device.
  StartScanner({"--loader", "command", "--usb-com"});
  // The first three are refused while the command line is read (2); the folder in place of the
  // settings file yields 104.
  const Case cases[] = {
      {"a misspelt switch", {"--jsn", "--json"}, 2},
      {"a switch without its value", {"--info", "--json"}, 2},
      {"JSON for the window", {"--json"}, 2},
      {"an unreadable settings file", {"-silent", "--json"}, 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunWith(c.args);
    EXPECT_EQ(Code(r), c.code) << r.err;
    // Even a run that stops at the command line must print start first and result last.
    JsonLinesOf(r.out, c.code);
    EXPECT_FALSE(r.err.empty());  // and says why, for people
  }
}

TEST_F(ScriptingTest, ListNamesEveryScannerAndSendsNothingButTheIdentificationQuery) {
  // None plugged in.
  RunResult none = RunWith({"--list", "--json"});
  // With no scanner connected, --list ends with 101 and its JSON holds no scanner event.
  EXPECT_EQ(Code(none), 101);
  EXPECT_TRUE(Events(JsonLinesOf(none.out, 101), "scanner").empty());

  // A scanner in USB COM mode and a second one in data-pipe mode, at two USB ports.
  StartScanner({"--loader", "command", "--usb-com"});
  Child second;
  // A second virtual scanner on port 11 in data-pipe mode, with hook files and a pipe socket of
  // its own.
  ASSERT_TRUE(second.Start({TOLVAR_VIRTUAL_SCANNER, "--port", "11", "--serialcomm", root.File("b-serialcomm"),
                            "--usb-devices", root.File("b-usb"), "--pipe", root.File("b.sock"), "--usb-mode", "pipe",
                            "--loader", "command"},
                           root.path(), {}, root.File("b.out"), root.File("b.err")));
  // Waits up to 5 s (500 × 10 ms) for it to print ready.
  for (int i = 0; i < 500 && test::LoadFileText(root.File("b.out")).find("ready") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The hook files are merged: the first port line gains USB path 1-1.2, and the device list keeps
  // the first scanner's line at 1-1.2 and adds the pipe-mode device at 1-1.3.
  std::string ports = test::LoadFileText(serialComm);
  ports.insert(ports.find('\n'), "\t1-1.2");
  const std::string first = test::LoadFileText(usbDevices);
  const std::string usb = first.substr(0, first.find('\n')) + "\t1-1.2\nusb#vid_5a7e&pid_4e12#sim1\t1-1.3\n";
  ASSERT_TRUE(test::SaveFileBytes(root.File("both-ports"), std::vector<uint8_t>(ports.begin(), ports.end())));
  ASSERT_TRUE(test::SaveFileBytes(root.File("both-usb"), std::vector<uint8_t>(usb.begin(), usb.end())));
  // Named in env, these hooks replace the ones RunWith would set.
  const std::vector<std::string> env = {"TOLVAR_SERIALCOMM=" + root.File("both-ports"),
                                        "TOLVAR_USB_DEVICES=" + root.File("both-usb")};

  RunResult r = RunWith({"--list", "--json"}, 60, env);
  EXPECT_EQ(Code(r), 0) << r.err;
  const std::vector<json> found = Events(JsonLinesOf(r.out, 0), "scanner");
  ASSERT_EQ(found.size(), 2u);
  // Reported in the order of the merged files: the COM-mode scanner, then the data-pipe one.
  EXPECT_EQ(found[0]["port"], "COM10");
  EXPECT_EQ(found[0]["usb_mode"], "COM");
  EXPECT_EQ(found[0]["usb_path"], "1-1.2");
  EXPECT_EQ(found[0]["model"], "KD6415");
  EXPECT_EQ(found[0]["firmware_version"], "3.06.050");
  EXPECT_EQ(found[0]["serial"], "SIM0000003");
  EXPECT_EQ(found[1]["usb_mode"], "data pipe");
  EXPECT_EQ(found[1]["usb_path"], "1-1.3");

  // For people: a line each; --usb-path keeps one.
  RunResult plain = RunWith({"--list", "--usb-path", "1-1.3"}, 60, env);
  EXPECT_EQ(Code(plain), 0);
  // Filtering by --usb-path leaves exactly one line, the data-pipe scanner's.
  EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 1) << plain.out;
  EXPECT_NE(plain.out.find("data pipe\t1-1.3"), std::string::npos) << plain.out;

  // The scanner heard the identification query, and nothing else.
  StopScanner();
  const std::string commands = test::LoadFileText(rec + "/commands.txt");
  // Neither a probe nor any ~up command was sent while listing.
  EXPECT_EQ(commands.find("?"), std::string::npos) << commands;  // not even a probe
  EXPECT_EQ(commands.find("~up"), std::string::npos) << commands;
  // Stopped with SIGTERM here; left to its destructor it would only be killed with SIGKILL.
  second.Terminate();
}

// package builds the file the check runs on; code is the expected exit status and verdict the
// check event's verdict.
struct CheckRow {
  const char* name;
  std::function<PackageWriter()> package;
  int code;
  const char* verdict;
  const char* message;  // a part of the line printed for people
};

TEST_F(ScriptingTest, CheckSaysWhatAnUpgradeWouldDoAndDoesNothing) {
  const CheckRow rows[] = {
      {"would upgrade",
       [] { return PackageWriter().Block("appl", PatternBytes(9000, 3)).Engine("KD6415").Version("3.08.002"); }, 0,
       "would upgrade", "would upgrade KD6415 SIM0000003 from 3.06.050 to 3.08.002"},
      {"already current",
       [] { return PackageWriter().Block("appl", PatternBytes(9000, 3)).Engine("KD6415").Version("3.06.050"); },
       105, "current", "already runs 3.06.050"},
      {"another product",
       [] { return PackageWriter().Block("appl", PatternBytes(9000, 3)).Engine("KD5310").Version("3.08.002"); },
       104, "does not suit", "the file is for KD5310, this scanner is KD6415"},
      {"damaged",
       [] {
         // Same block, engine and version as the would-upgrade row; only the Crc call sets it
         // apart as damaged.
         return PackageWriter().Block("appl", PatternBytes(9000, 3)).Engine("KD6415").Version("3.08.002").Crc(1);
       },
       104, "damaged", "the file is damaged"},
  };
  WriteSettings("old.kvx");  // the check names its own file
  const std::string settings = Settings();
  StartScanner({"--loader", "command", "--usb-com"});
  for (const CheckRow& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.package().WriteTo(root.File("check.kvx")));
    // For people the check prints a single line holding row.message.
    RunResult human = RunWith({"--check", root.File("check.kvx")});
    EXPECT_EQ(Code(human), row.code) << human.err;
    EXPECT_NE(human.out.find(row.message), std::string::npos) << human.out;
    EXPECT_EQ(std::count(human.out.begin(), human.out.end(), '\n'), 1) << human.out;

    RunResult r = RunWith({"--check", root.File("check.kvx"), "--json"});
    const std::vector<json> lines = JsonLinesOf(r.out, row.code);
    ASSERT_EQ(Events(lines, "check").size(), 1u);
    EXPECT_EQ(Events(lines, "check")[0]["verdict"], row.verdict);
    // The settings file stays byte for byte the same and no upgrade log appears: a check writes
    // nothing there.
    EXPECT_EQ(Settings(), settings) << "the settings file was rewritten";
    EXPECT_FALSE(fs::exists(prog + "/UpgradeLog.log"));
  }
  // Every check is on record, and nothing but identification reached the scanner.
  RunResult history = RunWith({"--history", "--json"});
  const std::vector<json> rows_ = Events(JsonLinesOf(history.out, 0), "record");
  // Each row ran --check twice, once for people and once with --json, so 2 × 4 = 8 check entries.
  ASSERT_EQ(rows_.size(), 2 * std::size(rows));
  for (const json& row : rows_) EXPECT_EQ(row["kind"], "check");
  // Records come in the order the checks ran, so the first is the would-upgrade row.
  EXPECT_EQ(rows_[0]["outcome"], "would upgrade");
  StopScanner();
  EXPECT_EQ(test::LoadFileText(rec + "/commands.txt").find("~up"), std::string::npos);
  // No block file in the scanner's record means no firmware data reached it.
  EXPECT_FALSE(fs::exists(rec + "/block0.bin"));
}

TEST_F(ScriptingTest, InfoDescribesAFileWithoutAScanner) {
  // A file starting with KXEC, padded to 5000 bytes with 0x11; --info takes it as a plain file
  // whose signatures include KD6415.
  std::vector<uint8_t> kxec = {'K', 'X', 'E', 'C'};
  kxec.resize(5000, 0x11);
  ASSERT_TRUE(test::SaveFileBytes(root.File("kxec.bin"), kxec));
  ASSERT_TRUE(test::SaveFileBytes(root.File("noise.bin"), PatternBytes(3000, 9)));
  ASSERT_TRUE(PackageWriter().Block("kern", PatternBytes(100, 1)).Block("appl", PatternBytes(2000, 2))
                  .Engine("KD6415").Version("3.08.002").WriteTo(root.File("good.kvx")));
  ASSERT_TRUE(PackageWriter().Block("appl", PatternBytes(2000, 2)).Crc(7).WriteTo(root.File("bad.kvx")));
  struct Case {
    const char* file;
    int code;
    const char* kind;
  };
  // Only the sound package and the KXEC file give 0; noise, a damaged package and a missing file
  // give 104, each with its own kind.
  const Case cases[] = {{"good.kvx", 0, "package"},   {"kxec.bin", 0, "plain"},        {"noise.bin", 104, "plain"},
                        {"bad.kvx", 104, "damaged package"}, {"missing.bin", 104, "unreadable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RunResult r = RunWith({"--info", root.File(c.file), "--json"});
    EXPECT_EQ(Code(r), c.code);
    const std::vector<json> info = Events(JsonLinesOf(r.out, c.code), "info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]["kind"], c.kind);
    // sound is true exactly for the cases that exit with 0.
    EXPECT_EQ(info[0]["sound"], c.code == 0);
    if (std::string(c.kind) == "package") {
      EXPECT_EQ(info[0]["version"], "3.08.002");
      EXPECT_EQ(info[0]["engine"], "KD6415");
      ASSERT_EQ(info[0]["blocks"].size(), 2u);
      EXPECT_EQ(info[0]["blocks"][1]["name"], "appl");
      EXPECT_EQ(info[0]["blocks"][1]["size"], 2000);
      EXPECT_EQ(info[0]["crc_holds"], true);
      // A SHA-256 digest in hex is 64 characters long.
      EXPECT_EQ(info[0]["sha256"].get<std::string>().size(), 64u);
    }
    if (std::string(c.file) == "kxec.bin") {
      const json& models = info[0]["signatures"];
      EXPECT_NE(std::find(models.begin(), models.end(), "KD6415"), models.end()) << models.dump();
    }
  }
  RunResult human = RunWith({"--info", root.File("good.kvx")});
  EXPECT_NE(human.out.find("engine:   KD6415"), std::string::npos) << human.out;
}

TEST_F(ScriptingTest, TheRecordHoldsSuccessFailureAndAKilledRun) {
  WritePackage(PackageWriter().Block("appl", PatternBytes(30000, 4)).Engine("KD6415").Version("3.07.001"));
  WriteSettings("fw.kvx");
  StartScanner({"--loader", "command", "--usb-com", "--new-version", "3.07.001"});
  EXPECT_EQ(Code(RunWith({"-silent"})), 300 % 256);
  StopScanner();
  // A scanner rejecting frame 1 a hundred times makes the upgrade fail with 211.
  StartScanner({"--loader", "command", "--usb-com", "--reject-frame", "1", "--reject-times", "100"});
  EXPECT_EQ(Code(RunWith({"-silent"})), 211);
  StopScanner();
  // Killed in the middle of a block (paced like a serial line, so it takes a while).
  StartScanner({"--loader", "command", "--usb-com", "--pace"});
  {
    Child program;
    StartProgram(program, {"-silent"});
    // Waits up to 30 s for Sending data in the output, then kills the program with SIGKILL, so it
    // cannot finish its record entry.
    for (int i = 0; i < 3000 && Out().find("Sending data") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(Out().find("Sending data"), std::string::npos);
    program.Kill();
  }
  StopScanner();

  RunResult r = RunWith({"--history", "--json"});
  const std::vector<json> rows = Events(JsonLinesOf(r.out, 0), "record");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["outcome"], "upgraded");
  EXPECT_EQ(rows[0]["exit_code"], 300);
  EXPECT_EQ(rows[0]["version_before"], "3.06.050");
  EXPECT_EQ(rows[0]["version_after"], "3.07.001");
  EXPECT_EQ(rows[0]["serial"], "SIM0000003");
  EXPECT_EQ(rows[0]["bytes_sent"], 30000);
  EXPECT_EQ(rows[1]["outcome"], "failed");
  EXPECT_EQ(rows[2]["outcome"], "interrupted");
  // The killed run has no exit code, so its row holds null there, yet it names the same file
  // digest as the first run.
  EXPECT_TRUE(rows[2]["exit_code"].is_null());
  EXPECT_EQ(rows[2]["file_sha256"], rows[0]["file_sha256"]);
  // The last upgrade logs of the scanner are kept.
  EXPECT_TRUE(fs::exists(prog + "/logs/SIM0000003"));
  // Filters and CSV.
  RunResult csv = RunWith({"--history", "--csv", "--serial", "NOBODY"});
  // --serial NOBODY matches no record, so the CSV is its header line alone.
  EXPECT_EQ(Code(csv), 0);
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 1) << csv.out;  // the header alone
}

TEST_F(ScriptingTest, SilentOutputIsTheSameWithAndWithoutTheRecord) {
  WritePackage(PackageWriter().Block("appl", PatternBytes(9000, 5)).Engine("KD6415").Version("3.07.001"));
  WriteSettings("fw.kvx");
  // Collapses each run of dots into one, so outputs that differ only in how many dots they printed
  // compare equal.
  auto dotsAsOne = [](std::string text) {
    text.erase(std::unique(text.begin(), text.end(), [](char a, char b) { return a == '.' && b == '.'; }), text.end());
    return text;
  };
  std::string out[2];
  for (int recorded : {0, 1}) {
    StartScanner({"--loader", "command", "--usb-com", "--new-version", "3.07.001"});
    // Without a record: its folder cannot be made (a file stands in the way).
    const std::vector<std::string> env = {recorded ? "TOLVAR_RECORD=" + root.File("on-record.sqlite")
                                                   : "TOLVAR_RECORD=" + root.File("a-file/x")};
    // The unrecorded pass points TOLVAR_RECORD below a regular file, so the record's folder cannot
    // be made and the run goes on without one.
    if (!recorded) {
      ASSERT_TRUE(test::SaveFileBytes(root.File("a-file"), {1}));
    }
    RunResult r = RunWith({"-silent"}, 60, env);
    StopScanner();
    EXPECT_EQ(Code(r), 300 % 256);
    out[recorded] = dotsAsOne(r.out);
  }
  // Silent output must not depend on whether the record could be kept.
  EXPECT_EQ(out[0], out[1]);
}

}  // namespace
}  // namespace tolvar

namespace tolvar {
namespace {

// Every code of the table, each reached by a run of its own; with --json the
// result line names the same code.
struct CodeRow {
  // The full exit code the row must produce; the shell sees it modulo 256.
  int code;
  std::vector<std::string> scanner;  // empty: no scanner at all
  std::vector<std::string> args;
  std::function<void(ProgramRun&)> prepare;  // nullptr: a suitable package and settings
  const char* interruptAfter = nullptr;      // SIGINT once standard error shows this
};

class ExitCodeTest : public ProgramRun {};

TEST_F(ExitCodeTest, EveryCodeOfTheTableIsReached) {
  const std::vector<std::string> com = {"--loader", "command", "--usb-com", "--new-version", "3.07.001"};
  // The common COM-mode scanner flags followed by the row's extras.
  auto plus = [&](std::vector<std::string> more) {
    std::vector<std::string> all = com;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // An empty serialcomm hook file leaves no serial port to find.
  auto noPort = [](ProgramRun& t) { ASSERT_TRUE(test::SaveFileBytes(t.serialComm, {})); };
  // Pattern bytes in place of the record database, so --history cannot read it.
  auto brokenRecord = [](ProgramRun& t) {
    ASSERT_TRUE(test::SaveFileBytes(t.prog + "/upgrades.sqlite", PatternBytes(5000, 3)));
  };
  // Two scanners plugged at once for a run that expects one.
  auto twoScanners = [](ProgramRun& t) {
    t.Plug(1, {"--loader", "command", "--usb-com"});
    t.Plug(2, {"--loader", "command", "--usb-com"});
  };
  // One station scanner that falls silent at frame 1, so the station run has a failure.
  auto oneFailing = [](ProgramRun& t) { t.Plug(1, {"--loader", "command", "--usb-com", "--silent-at", "frame:1"}); };
  auto damaged = [](ProgramRun& t) {
    t.WritePackage(PackageWriter().Block("appl", PatternBytes(9000, 1)).Engine("KD6415").Crc(3));
    t.WriteSettings("fw.kvx");
  };
  const CodeRow rows[] = {
      {0, com, {"--list", "--json"}, nullptr},
      {2, {}, {"--lsit", "--json"}, nullptr},
      {101, {"--loader", "command", "--usb-mode", "none"}, {"-silent", "--json"}, nullptr},
      {102, {}, {"-silent", "--json"}, noPort},
      {103, {"--loader", "command", "--usb-com", "--upgrade-answer", "nak", "--stray-at", "upgrade", "--stray-bytes", "15"},
       {"-silent", "--json"}, nullptr},
      {104, com, {"-silent", "--json"}, damaged},
      {105, com, {"--check", "--json"}, nullptr},
      {106, {}, {"-silent", "--json"}, twoScanners},
      {107, {}, {"--station", "--firmware", prog + "/fw.kvx", "--count", "1", "--json"}, oneFailing},
      {108, {}, {"--history", "--json"}, brokenRecord},
      {210, plus({"--pace"}), {"-silent", "--json"}, nullptr, "Sending data"},
      {211, plus({"--reject-frame", "1", "--reject-times", "100"}), {"-silent", "--json"}, nullptr},
      {220, {"--loader", "command", "--exit-grace", "100", "--restart-delay", "10", "--restart-absent", "6000"},
       {"-silent", "--json"}, nullptr},
      {221, {"--loader", "command", "--usb-com", "--new-id", "KD6415 v3"}, {"-silent", "--json"}, nullptr},
      {300, com, {"-silent", "--json"}, nullptr},
  };
  std::set<int> reached;
  for (const CodeRow& row : rows) {
    SCOPED_TRACE(row.code);
    // Each row starts without a record database, so the broken one and earlier rows' entries do
    // not carry over.
    fs::remove_all(prog + "/upgrades.sqlite");
    // The scanner answers 3.06.050: a package of that version is current for --check.
    WritePackage(PackageWriter().Block("appl", PatternBytes(20000, 2)).Engine("KD6415").Version(
        row.code == 105 ? "3.06.050" : "3.07.001"));
    WriteSettings("fw.kvx");
    // prepare runs after the default package and settings are written, so it may overwrite them,
    // as damaged does.
    if (row.prepare) row.prepare(*this);
    if (!row.scanner.empty()) StartScanner(row.scanner);
    RunResult r;
    if (row.interruptAfter) {
      Child program;
      StartProgram(program, row.args);
      // Waits up to 30 s for the text on standard error, then sends SIGINT whether or not it
      // appeared.
      for (int i = 0; i < 3000 && test::LoadFileText(root.File("program.err")).find(row.interruptAfter) ==
                                       std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      program.Signal(SIGINT);
      // A program still running after 60 s is killed; the -1 status then fails WIFEXITED below.
      r.status = program.Wait(60).value_or(-1);
      r.out = Out();
      r.err = test::LoadFileText(root.File("program.err"));
    } else {
      r = RunWith(row.args, 90);
    }
    if (!row.scanner.empty()) StopScanner();
    // Scanners plugged by prepare are stopped before the next row.
    UnplugAll();
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), row.code % 256) << r.err;
    JsonLinesOf(r.out, row.code);
    reached.insert(row.code);
  }
  // Every code of ExitCodeTable must be reached by some row, so a code added to the table without
  // a row fails here.
  for (const ExitCodeRow& row : ExitCodeTable()) {
    EXPECT_TRUE(reached.count(row.code)) << "no row reaches " << row.code;
  }
}

}  // namespace
}  // namespace tolvar
