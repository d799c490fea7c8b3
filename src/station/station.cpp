/*
 * Runs the station loop. It watches USB and starts one child run of this program for each newly
 * plugged scanner. It turns each child's JSON lines into a display row and the upgrade record, and
 * it reaps the children that end. Run() repeats Look, TakeOutput and Reap, shows the rows, then
 * waits in poll() for at most 200 ms. handled_ and lastSeen_ stop a scanner from being started
 * twice until it has been away longer than kUnpluggedMs. Ctrl-C is counted on a thread of its own
 * in RunStationOn, and the loop reads that count through the shared atomic.
 */
#include "station/station.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <variant>

#include "job/exit_codes.h"
#include "job/upgrade_job.h"
#include "platform/clock.h"
#include "platform/interrupt_signals.h"
#include "platform/program_folder.h"
#include "cli/run_json.h"
#include "platform/program_version.h"
#include "protocols/upgrader.h"
#include "record/run_recorder.h"
#include "record/upgrade_record.h"
#include "settings/settings_file.h"
#include "station/scanner_watch.h"
#include "station/station_child.h"

namespace tolvar {

namespace {

// A scanner away from USB for this long was unplugged (a restart into its
// boot loader or back takes less), and its next arrival is a new scanner.
constexpr int kUnpluggedMs = 3000;

// One started run. slots_ keeps every slot, including finished ones, so the rows and the summary
// cover the whole session.
struct Slot {
  StationRow row;
  std::unique_ptr<StationChild> child;
  // The station keeps the run's row in the record, from its events, so
  // that the run itself needs no database.
  std::unique_ptr<RunRecorder> recorder;
  // Passes parsed events to the recorder. It stays empty when the child did not start, and Take
  // checks for that.
  RunEvents::Reader record;
  int resultCode = -1;  // from the run's result line
  // Reap calls EndRun only while this is still false.
  bool ended = false;   // an outcome came
};

// Keeps letters, digits, dots and dashes and turns anything else into an underscore, so "1-1.3:1"
// becomes "1-1.3_1".
std::string SafeName(const std::string& path) {
  std::string name;
  for (char c : path) name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
  return name;
}

class Station {
 public:
  Station(const StationSetup& setup, StationDisplay& display, StationInterrupts& interrupts)
      : setup_(setup), display_(display), interrupts_(interrupts) {}

  int Run() {
    const std::string waiting = setup_.count > 0 ? "Waiting for " + std::to_string(setup_.count) + " scanners"
                                                 : std::string("Waiting for scanners");
    display_.Say(waiting + " (" + display_.HowToEnd() + ").");
    // Makes sure the second Ctrl-C sends SIGINT to the children only once, although interrupts_
    // stays at 2 or more afterwards.
    int stopSent = 0;
    for (;;) {
      Look();
      TakeOutput();
      Reap();
      if (interrupts_.load() >= 2 && stopSent == 0) {
        stopSent = 1;
        for (Slot& s : slots_) {
          if (s.child) s.child->Signal(SIGINT);
        }
      }
      display_.Show(Rows());
      const bool enough = setup_.count > 0 && finished_ >= setup_.count;
      // The loop ends only when no child is running, so neither an interrupt nor reaching the
      // count leaves a run behind. With count 0, only an interrupt ends it.
      if ((enough || interrupts_.load() >= 1) && Running() == 0) break;
      Wait();
    }
    return Summary();
  }

 private:
  // Starts a run for each scanner in COM or data-pipe mode whose path is not in handled_, as long
  // as the count allows it and no Ctrl-C has come. Scanners in other modes are marked present but
  // never started.
  void Look() {
    const int64_t now = NowMs();
    std::set<std::string> here;
    for (const PresentScanner& p : watch_.Scan()) {
      here.insert(p.usbPath);
      lastSeen_[p.usbPath] = now;
      const bool upgradable = p.mode == UsbMode::Com || p.mode == UsbMode::DataPipe;
      // started_ also counts starts that failed, so with count 2 and one spawn failure, only one
      // more scanner is started.
      const bool room = setup_.count == 0 || started_ < setup_.count;
      if (upgradable && room && interrupts_.load() == 0 && !handled_.count(p.usbPath)) Start(p);
    }
    // Gone long enough: unplugged, and welcome again.
    for (auto it = handled_.begin(); it != handled_.end();) {
      // A path leaves handled_ only when it is missing from this scan, has not been seen for over
      // 3000 ms, and has no running child. For example, a scanner last seen at t=10000 is welcome
      // again from the first look after t=13000.
      if (!here.count(*it) && now - lastSeen_[*it] > kUnpluggedMs && !RunningAt(*it)) {
        it = handled_.erase(it);
      } else {
        ++it;
      }
    }
    // Reap uses present to choose between Interrupted and Failed.
    for (Slot& s : slots_) s.row.present = here.count(s.row.usbPath) != 0;
  }

  void Start(const PresentScanner& p) {
    // The path is marked handled before anything can fail, so a failed spawn is not retried on the
    // next look.
    handled_.insert(p.usbPath);
    ++started_;
    Slot slot;
    slot.row.number = started_;
    slot.row.usbPath = p.usbPath;
    slot.row.serial = p.usbSerial;
    // For example, run 3 on "1-1.3" gets "<folder>/3-1-1.3". The run number keeps folders apart
    // when the same port comes back.
    slot.row.folder = setup_.folder + "/" + std::to_string(started_) + "-" + SafeName(p.usbPath);
    mkdir(slot.row.folder.c_str(), 0700);
    // The run's own settings: a copy of the station's.
    std::error_code ignored;
    // Copy errors are ignored, and the run is started anyway.
    std::filesystem::copy_file(SettingsFilePath(), slot.row.folder + "/" + kSettingsFileName,
                               std::filesystem::copy_options::overwrite_existing, ignored);
    // The empty DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM entries replace the station's own
    // values, because StationChild drops inherited entries of the same name.
    slot.child = std::make_unique<StationChild>(
        std::vector<std::string>{setup_.program, "-silent", "--usb-path", p.usbPath, "--firmware", setup_.firmware,
                                 "--json"},
        slot.row.folder,
        // The runs work without a window (and without paying for one).
        std::vector<std::string>{"TOLVAR_RUN_FOLDER=" + slot.row.folder, std::string("TOLVAR_RECORD=") + kRecordOff,
                                 "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
    // A run that could not start counts as finished at once, so an end based on the count still
    // comes. Such a run has no recorder.
    if (!slot.child->Started()) {
      slot.row.state = RowState::Failed;
      slot.row.outcome = "the run could not be started";
      slot.child.reset();
      ++finished_;
    } else {
      slot.row.pid = slot.child->Pid();
      RecorderSetup recording;
      recording.kind = "silent";
      recording.programVersion = kProgramVersion;
      recording.upgradeLog = slot.row.folder + "/" + kUpgradeLogName;
      recording.pid = slot.row.pid;
      slot.recorder = std::make_unique<RunRecorder>(recording);
      slot.record = slot.recorder->Reader();
    }
    slots_.push_back(std::move(slot));
  }

  void TakeOutput() {
    for (Slot& s : slots_) {
      if (!s.child) continue;
      for (const std::string& line : s.child->TakeLines()) {
        Json event = Json::parse(line, nullptr, false);
        // Lines that are not JSON objects are skipped without a word.
        if (event.is_discarded() || !event.is_object()) continue;
        Take(s, event);
      }
    }
  }

  // Every object updates the row and the display. Only events that EventFromJson recognises reach
  // the recorder, and ended stays true once any Outcome arrives.
  void Take(Slot& s, const Json& event) {
    Note(s, event);
    display_.RunEvent(s.row, event);
    if (std::optional<RunEvent> e = EventFromJson(event)) {
      s.ended = s.ended || std::holds_alternative<Outcome>(*e);
      if (s.record) s.record(*e);
    }
  }

  // What a run's event says of its scanner.
  static void Note(Slot& s, const Json& e) {
    const std::string name = e.value("event", "");
    auto text = [&](const char* key) { return e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : ""; };
    if (name == "identified") {
      if (!text("serial").empty()) s.row.serial = text("serial");
      // Falls back to hardware_name when model is missing, empty or not a string.
      s.row.model = text("model").empty() ? text("hardware_name") : text("model");
      s.row.versionBefore = text("firmware_version");
    } else if (name == "phase") {
      s.row.phase = text("phase");
    } else if (name == "progress" && e.contains("job_total") && e["job_total"].is_number()) {
      const int64_t total = e["job_total"];
      // For example, 512 sent of 2048 gives 25. A total of zero or less leaves the percent
      // unchanged.
      if (total > 0) s.row.percent = static_cast<int>(e.value("job_sent", int64_t{0}) * 100 / total);
    } else if (name == "outcome") {
      s.row.versionAfter = text("new_version");
    } else if (name == "result" && e.contains("code") && e["code"].is_number_integer()) {
      // Reap prefers this code over the exit status of the process.
      s.resultCode = e["code"];
    }
  }

  void Reap() {
    for (Slot& s : slots_) {
      if (!s.child) continue;
      const std::optional<int> ended = s.child->Ended();
      if (!ended) continue;
      // Lines still in the pipe after the exit are read first, so a result line written just
      // before exiting still counts.
      for (const std::string& line : s.child->TakeLines()) {
        Json event = Json::parse(line, nullptr, false);
        if (!event.is_discarded() && event.is_object()) Take(s, event);
      }
      // -1 means no result line came; the exit status is used instead, and that is itself -1 after
      // death by a signal.
      const int code = s.resultCode >= 0 ? s.resultCode : *ended;
      s.row.code = code;
      s.row.outcome = OutcomeOf(code);
      const bool upgraded = code == ToInt(ExitCode::Upgraded);
      // These two codes stay Failed even when the scanner is gone. Any other failure while the
      // scanner is absent reads as unplugged.
      const bool afterUpgrade = code == ToInt(ExitCode::NotBack) || code == ToInt(ExitCode::NoIdentification);
      if (upgraded) {
        s.row.state = RowState::Succeeded;
        s.row.percent = 100;
      } else if (!s.row.present && !afterUpgrade) {
        s.row.state = RowState::Interrupted;
        s.row.outcome = "unplugged";
      } else {
        s.row.state = RowState::Failed;
      }
      if (s.recorder) {
        // A run that ended before its upgrade (no outcome) still tells why.
        if (!s.ended) s.recorder->EndRun(code);
        s.recorder->Flush();
        // Flush comes before MarkInterrupted, which opens the record on its own and finds the run
        // by its pid.
        if (s.row.state == RowState::Interrupted) MarkInterrupted(s.row.pid);
        s.recorder.reset();
      }
      // The child has already been reaped here, so its destructor sends no kill.
      s.child.reset();
      ++finished_;
    }
  }

  // The run's row in the record reads interrupted, as the scanner was
  // pulled from under it.
  static void MarkInterrupted(int pid) {
    std::string error;
    // A record that cannot be opened is passed over, and its error text is discarded.
    if (auto record = UpgradeRecord::Open(RecordPath(), &error)) record->MarkInterrupted(pid, HostName());
  }

  void Wait() {
    std::vector<pollfd> fds;
    // fds can be empty under the hooks when no child is running; poll then just sleeps, and an
    // interrupt is noticed within 200 ms.
    if (watch_.Fd() >= 0) fds.push_back(pollfd{watch_.Fd(), POLLIN, 0});
    for (Slot& s : slots_) {
      if (s.child && s.child->Fd() >= 0) fds.push_back(pollfd{s.child->Fd(), POLLIN, 0});
    }
    // Children that end are seen at the next look at the latest.
    poll(fds.data(), fds.size(), std::min(watch_.PollMs(), 200));
  }

  // Reap resets child, so finished slots are not counted.
  int Running() const {
    int n = 0;
    for (const Slot& s : slots_) n += s.child ? 1 : 0;
    return n;
  }
  bool RunningAt(const std::string& path) const {
    for (const Slot& s : slots_) {
      if (s.child && s.row.usbPath == path) return true;
    }
    return false;
  }
  std::vector<StationRow> Rows() const {
    std::vector<StationRow> rows;
    for (const Slot& s : slots_) rows.push_back(s.row);
    return rows;
  }

  // Failed starts count as failures. The result is 0 when nothing failed or was interrupted,
  // including when no scanner came at all.
  int Summary() {
    int ok = 0, failed = 0, interrupted = 0;
    for (const Slot& s : slots_) {
      ok += s.row.state == RowState::Succeeded;
      failed += s.row.state == RowState::Failed;
      interrupted += s.row.state == RowState::Interrupted;
    }
    display_.Summary(ok, failed, interrupted);
    return failed + interrupted == 0 ? 0 : static_cast<int>(ProgramExit::StationFailures);
  }

  // Held by reference, so the caller's setup, display and interrupts must outlive the Station.
  const StationSetup& setup_;
  StationDisplay& display_;
  StationInterrupts& interrupts_;
  ScannerWatch watch_;
  std::vector<Slot> slots_;
  std::set<std::string> handled_;  // paths whose scanner has had its run since it was plugged in
  // The time of the last look that saw each path, in ms. Entries are never removed.
  std::map<std::string, int64_t> lastSeen_;
  // finished_ counts both failed starts and reaped runs; Run compares it with setup_.count.
  int started_ = 0, finished_ = 0;
};

}  // namespace

int RunStation(const StationSetup& setup, StationDisplay& display, StationInterrupts& interrupts) {
  return Station(setup, display, interrupts).Run();
}

// The name joins local time, to the second, with the pid, so two stations started in the same
// second still get separate folders. mkdir errors are ignored, and an existing folder is reused.
std::string StationFolder() {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string folder = LogFolder() + "/station";
  mkdir(folder.c_str(), 0700);
  const std::string mine = folder + "/" + stamp + "-" + std::to_string(getpid());
  mkdir(mine.c_str(), 0700);
  return mine;
}

int PrepareStation(const CommandLine& cl, bool json, StationSetup* setup) {
  setup->program = ExecutablePath();
  setup->firmware = AbsolutePath(cl.firmware);
  setup->count = cl.count;
  setup->json = json;
  // The station folder is made only once the firmware file can be read.
  if (access(setup->firmware.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "The firmware file %s cannot be read.\n", setup->firmware.c_str());
    return ToInt(ExitCode::NotReady);
  }
  setup->folder = StationFolder();
  return 0;
}

int RunStationCommand(const CommandLine& cl, JsonLines* json) {
  StationSetup setup;
  if (const int cannot = PrepareStation(cl, json != nullptr, &setup)) return cannot;
  // A non-null json selects the JSON display. Otherwise the terminal display is told whether
  // stdout is a terminal.
  std::unique_ptr<StationDisplay> display =
      json ? JsonStationDisplay(*json) : TerminalStationDisplay(stdout, isatty(STDOUT_FILENO) == 1);
  return RunStationOn(setup, *display);
}

int RunStationOn(const StationSetup& setup, StationDisplay& display) {
  StationInterrupts interrupts{0};
  return RunStationOn(setup, display, interrupts);
}

// The signal thread checks every 100 ms. done is set only after RunStation returns, so Ctrl-C is
// still counted during the summary.
int RunStationOn(const StationSetup& setup, StationDisplay& display, StationInterrupts& interrupts) {
  std::atomic<bool> done{false};
  std::thread signals([&] {
    while (!done.load()) {
      const int sig = WaitForInterrupt(100);
      if (sig == 0) continue;
      const int seen = ++interrupts;
      if (seen == 1) {
        display.Say("Ctrl-C: no new scanner is started; the running upgrades finish (Ctrl-C again stops them).");
      } else if (seen == 2) {
        display.Say("Ctrl-C: stopping the running upgrades.");
      } else {
        // A third Ctrl-C, and any after it, goes to EndByInterrupt with the signal.
        EndByInterrupt(sig);
      }
    }
  });
  const int code = RunStation(setup, display, interrupts);
  done = true;
  signals.join();
  return code;
}

}  // namespace tolvar
