/*
 * Converts a run's events to and from JSON objects. Namer, visited over the RunEvent variant,
 * fills one object per alternative and sets its name. EventFromJson reads the same keys back,
 * choosing the alternative by the "event" string. JsonRunReader builds a reader that passes each
 * event through EventJson and writes it to a JsonLines output. Progress events first pass a shared
 * ProgressGate that thins them by block and time. Missing or mistyped fields read back as empty,
 * zero or false.
 */
#include "cli/run_json.h"

#include <memory>
#include <mutex>
#include <variant>

#include "job/exit_codes.h"
#include "platform/clock.h"

namespace tolvar {

namespace {

// With 250 ms, progress reported every 100 ms passes at most every third report, apart from the
// first of a block and any that ends or restarts the transfer.
constexpr int kProgressPeriodMs = 250;  // four a second at most

// Writes through references: the event name goes to the caller's string, and the fields go into
// the caller's object under the keys that EventFromJson reads back.
struct Namer {
  std::string& name;
  Json& j;

  void operator()(const ScannerFound& e) {
    name = "found";
    j["port"] = e.portName;
    j["node"] = e.node;
    j["usb_mode"] = UsbModeName(e.usbMode);
    j["usb_path"] = e.usbPath;
  }
  void operator()(const ScannerIdentified& e) {
    name = "identified";
    j["model"] = e.model;
    j["hardware_name"] = e.hardwareName;
    j["firmware_version"] = e.firmwareVersion;
    j["serial"] = e.serial;
    j["information"] = e.information;
  }
  void operator()(const ScannerNotIdentified& e) {
    name = "not_identified";
    j["why"] = e.why;
  }
  void operator()(const FileChecked& e) {
    name = "file_checked";
    j["verdict"] = FileVerdictName(e.verdict);
    j["file"] = e.file;
    j["package"] = e.package;
    j["version"] = e.version;
    j["release"] = e.release;
    j["engine"] = e.engine;
    j["products"] = e.products;
    j["hardware_name"] = e.hardwareName;
  }
  void operator()(const JobStarted& e) {
    name = "job_started";
    j["blocks"] = e.blockCount;
  }
  void operator()(const PhaseChanged& e) {
    name = "phase";
    j["phase"] = PhaseName(e.phase);
    j["block"] = e.block;
    j["blocks"] = e.blockCount;
  }
  void operator()(const Progress& e) {
    name = "progress";
    j["block"] = e.block;
    j["blocks"] = e.blockCount;
    j["block_sent"] = e.blockSent;
    j["block_total"] = e.blockTotal;
    j["job_sent"] = e.jobSent;
    j["job_total"] = e.jobTotal;
    j["percent"] = e.percent;
    j["sending"] = e.sending;
  }
  void operator()(const BlockFinished& e) {
    name = "block_finished";
    j["block"] = e.block;
    j["blocks"] = e.blockCount;
    j["result"] = e.result;
  }
  void operator()(const LogText& e) {
    name = "log";
    j["text"] = e.text;
    j["append"] = e.append;
  }
  void operator()(const Outcome& e) {
    name = "outcome";
    j["result"] = e.result;
    j["exit_code"] = e.exitCode;
    // Adds a derived "outcome" from the exit code beside the raw code; EventFromJson ignores it
    // when reading the line back.
    j["outcome"] = OutcomeOf(e.exitCode);
    j["text"] = e.text;
    j["new_version"] = e.newVersion;
    j["duration_ms"] = e.durationMs;
  }
};

// Which progress events go out: the first of a block, any that ends or
// restarts the transfer, and otherwise one every kProgressPeriodMs.
class ProgressGate {
 public:
  bool Pass(const Progress& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = NowMs();
    // A new block number always passes, so the first report of block 2 is never swallowed by the
    // period left over from block 1.
    const bool first = !shown_ || p.block != last_.block;
    // Example: a last event at 97 percent followed 50 ms later by one at 100 percent passes,
    // because the percent crossed to 100.
    const bool edge = p.sending != last_.sending || (p.percent == 100 && last_.percent != 100);
    // Dropped events do not update last_ or lastMs_, so the period counts from the last event that
    // was shown.
    if (!first && !edge && now - lastMs_ < kProgressPeriodMs) return false;
    shown_ = true;
    last_ = p;
    lastMs_ = now;
    return true;
  }

 private:
  std::mutex mutex_;
  bool shown_ = false;
  Progress last_;
  int64_t lastMs_ = 0;
};

}  // namespace

Json EventJson(const RunEvent& event, std::string& name) {
  Json j = Json::object();
  std::visit(Namer{name, j}, event);
  return j;
}

namespace {

// Str, Int and Bool return empty, zero or false when a key is absent or has another type; Int also
// gives 0 for a non-integer number such as 2.5.
std::string Str(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}
int64_t Int(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_number_integer() ? j[key].get<int64_t>() : 0;
}
bool Bool(const Json& j, const char* key) { return j.contains(key) && j[key].is_boolean() && j[key].get<bool>(); }

// Tries every enumerator from 0 through `last` and compares its name, so the enum must be numbered
// contiguously from 0 with `last` as its final value.
template <typename Enum>
std::optional<Enum> ByName(const std::string& name, Enum last, const char* (*nameOf)(Enum)) {
  for (int i = 0; i <= static_cast<int>(last); ++i) {
    if (name == nameOf(static_cast<Enum>(i))) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<RunEvent> EventFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const std::string name = Str(j, "event");
  if (name == "found") {
    // An unknown or absent "usb_mode" reads as NotUsb rather than dropping the event.
    const UsbMode mode = ByName(Str(j, "usb_mode"), UsbMode::NotUsb, UsbModeName).value_or(UsbMode::NotUsb);
    return ScannerFound{Str(j, "port"), Str(j, "node"), mode, Str(j, "usb_path")};
  }
  if (name == "identified") {
    return ScannerIdentified{Str(j, "model"), Str(j, "hardware_name"), Str(j, "firmware_version"), Str(j, "serial"),
                             Str(j, "information")};
  }
  if (name == "not_identified") return ScannerNotIdentified{Str(j, "why")};
  if (name == "file_checked") {
    const FileVerdict verdict =
        ByName(Str(j, "verdict"), FileVerdict::NoFile, FileVerdictName).value_or(FileVerdict::NoFile);
    return FileChecked{verdict,        Str(j, "file"),    Bool(j, "package"),  Str(j, "version"),
                       Str(j, "release"), Str(j, "engine"), Str(j, "products"), Str(j, "hardware_name")};
  }
  if (name == "job_started") return JobStarted{static_cast<int>(Int(j, "blocks"))};
  if (name == "phase") {
    const auto phase = ByName(Str(j, "phase"), UpgradePhase::DefaultSettings, PhaseName);
    // Unlike the USB mode and the verdict, an unknown phase name has no fallback, so the whole
    // line yields nothing.
    if (!phase) return std::nullopt;
    return PhaseChanged{*phase, static_cast<int>(Int(j, "block")), static_cast<int>(Int(j, "blocks"))};
  }
  if (name == "progress") {
    Progress p;
    p.block = static_cast<int>(Int(j, "block"));
    p.blockCount = static_cast<int>(Int(j, "blocks"));
    p.blockSent = Int(j, "block_sent");
    p.blockTotal = Int(j, "block_total");
    p.jobSent = Int(j, "job_sent");
    p.jobTotal = Int(j, "job_total");
    p.percent = static_cast<int>(Int(j, "percent"));
    p.sending = Bool(j, "sending");
    return p;
  }
  if (name == "block_finished") {
    return BlockFinished{static_cast<int>(Int(j, "block")), static_cast<int>(Int(j, "blocks")),
                         static_cast<int>(Int(j, "result"))};
  }
  if (name == "log") return LogText{Str(j, "text"), Bool(j, "append")};
  if (name == "outcome") {
    return Outcome{static_cast<int>(Int(j, "result")), static_cast<int>(Int(j, "exit_code")), Str(j, "text"),
                   Str(j, "new_version"), Int(j, "duration_ms")};
  }
  return std::nullopt;
}

// `out` is captured by reference and must outlive the reader. Copies of the reader share one gate
// through the shared_ptr, and the gate's mutex serialises their Pass calls.
RunEvents::Reader JsonRunReader(JsonLines& out) {
  auto gate = std::make_shared<ProgressGate>();
  return [&out, gate](const RunEvent& event) {
    if (const auto* p = std::get_if<Progress>(&event); p && !gate->Pass(*p)) return;
    std::string name;
    Json j = EventJson(event, name);
    out.Write(name, j);
  };
}

}  // namespace tolvar
