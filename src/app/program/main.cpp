// ZRVuzaradUZ: the Tolvar Mobile Scanner firmware upgrade utility. The
// window's side (Qt) is a module loaded only when there is a display.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/automation/registration.h"
#include "app/program/interrupts.h"
#include "app/program/window_loader.h"
#include "cli/check_run.h"
#include "cli/command_line.h"
#include "cli/file_info.h"
#include "cli/help.h"
#include "cli/history.h"
#include "cli/json_lines.h"
#include "cli/list_scanners.h"
#include "cli/run_json.h"
#include "dialog/main_dialog.h"
#include "job/exit_codes.h"
#include "job/upgrade_job.h"
#include "platform/device_pin.h"
#include "platform/program_version.h"
#include "record/run_recorder.h"
#include "station/station.h"
#include "window/headless_window.h"
#include "window/main_dialog_template.h"

namespace {

using tolvar::CommandLine;
using tolvar::JsonLines;
using tolvar::RunMode;

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Qt ends the process when it cannot reach a display: look before it tries.
bool HaveDisplay() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM"); }

// The station's window needs a desktop's display; Qt's offscreen platform
// alone would leave a window nobody can close.
bool HaveStationDisplay() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY"); }

// --station on a display: the station window when the window module loads;
// nothing (and the reason on standard error) when it does not.
std::optional<int> RunStationWindow(const CommandLine& cl, int argc, char** argv) {
  std::string why;
  tolvar::RunStationWindowFunction runWindow = tolvar::LoadStationWindow(&why);
  if (!runWindow) {
    std::fprintf(stderr, "ZRVuzaradUZ: the station window cannot be shown (%s); the station shows its scanners here.\n",
                 why.c_str());
    return std::nullopt;
  }
  tolvar::StationSetup setup;
  if (const int cannot = tolvar::PrepareStation(cl, false, &setup)) return cannot;
  tolvar::StationWindowRun run;
  run.argc = argc;
  run.argv = argv;
  run.firmware = setup.firmware;
  run.runStation = [&setup](tolvar::StationDisplay& display, tolvar::StationInterrupts& interrupts) {
    // Nothing thrown crosses into the module.
    try {
      return tolvar::RunStationOn(setup, display, interrupts);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ZRVuzaradUZ: the station ended early: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "ZRVuzaradUZ: the station ended early\n");
    }
    return static_cast<int>(tolvar::ProgramExit::StationFailures);
  };
  return runWindow(&run);
}

// What a window or silent run needs besides its window: the command line, the
// JSON output and the upgrade record.
struct RunSetup {
  const CommandLine& cl;
  JsonLines* json;
  tolvar::RunRecorder* recorder;
};

// Runs the dialog on `window` until it closes; `link` tells the automation
// object, when there is one, of the dialog while it exists.
void RunDialog(tolvar::Window& window, const tolvar::CZRVuzaradUZDlg::FileChooser& chooser, const RunSetup& setup,
               const std::function<void()>& run,
               const std::function<void(tolvar::CZRVuzaradUZDlg*)>& link = {}) {
  tolvar::CZRVuzaradUZDlg dialog(window, chooser);
  tolvar::UpgradeJob& job = dialog.job();
  if (setup.json) {
    // Standard output carries JSON only: the log and the boxes go to standard error.
    job.silentLog = stderr;
    job.progress.UseTerminal(tolvar::StandardErrorTerminal(2));
    job.events.Subscribe(tolvar::JsonRunReader(*setup.json));
  }
  if (setup.recorder) job.events.Subscribe(setup.recorder->Reader());
  if (!setup.cl.firmware.empty()) dialog.UseFirmwareFile(tolvar::AbsolutePath(setup.cl.firmware));
  window.SetEvents(&dialog);
  if (link) link(&dialog);
  tolvar::Interrupts interrupts(window, [&dialog] { dialog.OnInterrupt(); });
  if (dialog.OnInitDialog(setup.cl.whole)) run();
  if (link) link(nullptr);
  window.SetEvents(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine cl = tolvar::ParseCommandLine(argc, argv);
  if (cl.mode == RunMode::Help) {
    tolvar::PrintHelp(stdout);
    return 0;
  }
  if (cl.mode == RunMode::Version) {
    std::printf("%s\n", tolvar::kVersionLine);
    return 0;
  }
  // Before the first thread: Ctrl-C becomes STOP in the window and silent runs.
  if (cl.mode == RunMode::Window || cl.mode == RunMode::Silent || cl.mode == RunMode::Station) {
    tolvar::HoldInterruptSignals();
  }
  std::unique_ptr<JsonLines> json;
  if (cl.json) {
    json = std::make_unique<JsonLines>(stdout);
    json->Start(tolvar::kProgramVersion, cl.args);
  }
  // Every way out ends with the result line when scripts read JSON.
  auto end = [&](int code, const std::string& message = {}) {
    if (json) {
      tolvar::Json more = tolvar::Json::object();
      if (!message.empty()) more["message"] = message;
      json->Result(code, more);
      json->Flush();
    }
    return code;
  };
  if (!cl.error.empty()) {
    std::fprintf(stderr, "ZRVuzaradUZ: %s (see --help)\n", cl.error.c_str());
    return end(static_cast<int>(tolvar::ProgramExit::Usage), cl.error);
  }
  tolvar::PinDevices({cl.usbPath, cl.tty});
  if (cl.mode == RunMode::Silent || cl.mode == RunMode::Check) {
    if (const int several = tolvar::RefuseSeveralScanners(json.get())) {
      if (cl.mode == RunMode::Silent) std::fprintf(json ? stderr : stdout, "\nExit code: %d\n", several);
      return end(several);
    }
  }
  switch (cl.mode) {
    case RunMode::List:
      return end(tolvar::RunList(cl, json.get()));
    case RunMode::Check:
      return end(tolvar::RunCheck(cl, json.get()));
    case RunMode::Info:
      return end(tolvar::RunInfo(cl, json.get()));
    case RunMode::History:
      return end(tolvar::RunHistory(cl, json.get()));
    case RunMode::Station:
      // Scripts (--json) get JSON Lines on standard output and no window.
      if (!json && HaveStationDisplay()) {
        if (const std::optional<int> code = RunStationWindow(cl, argc, argv)) return end(*code);
      }
      return end(tolvar::RunStationCommand(cl, json.get()));
    default:
      break;
  }

  // Register/Regserver and Unregister/Unregserver end the program here,
  // without a window; every other start registers again.
  const tolvar::AutomationStart automation = tolvar::HandleAutomationSwitches(argc, argv);
  if (automation.stop) return end(automation.exitCode);
  const bool silent = cl.mode == RunMode::Silent;
  tolvar::RecorderSetup recording;
  recording.kind = silent ? "silent" : "window";
  recording.programVersion = tolvar::kProgramVersion;
  tolvar::RunRecorder recorder(recording);
  const RunSetup setup{cl, json.get(), &recorder};

  tolvar::RunMainWindowFunction runWindow = nullptr;
  if (HaveDisplay()) {
    std::string why;
    runWindow = tolvar::LoadMainWindow(&why);
    if (!runWindow) {
      std::fprintf(stderr, "ZRVuzaradUZ: the window cannot be shown: %s\n", why.c_str());
      if (!silent) return end(static_cast<int>(tolvar::ProgramExit::Usage), "the window cannot be shown");
    }
  } else if (!silent) {
    std::fprintf(stderr,
                 "ZRVuzaradUZ: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                 "Run it on a desktop, or unattended with -silent (see --help).\n");
    return end(static_cast<int>(tolvar::ProgramExit::Usage), "no display for the window");
  }
  if (!runWindow) {
    tolvar::HeadlessWindow window(tolvar::MainDialogTemplate());
    RunDialog(window, {}, setup, [&] { window.Run(); });
  } else {
    tolvar::MainWindowRun run;
    run.argc = argc;
    run.argv = argv;
    run.silent = silent;
    run.automation = automation;
    run.runDialog = [&](tolvar::Window& window, const tolvar::CZRVuzaradUZDlg::FileChooser& chooser,
                        const std::function<void()>& loop,
                        const std::function<void(tolvar::CZRVuzaradUZDlg*)>& link) {
      RunDialog(window, chooser, setup, loop, link);
    };
    runWindow(&run);
    if (!silent) {
      recorder.Flush();
      return end(0);
    }
  }
  const int code = tolvar::silentExitCode.load();
  recorder.EndRun(code);
  recorder.Flush();
  std::FILE* human = json ? stderr : stdout;
  std::fprintf(human, "\nExit code: %d\n", code);
  std::fflush(human);
  return end(code);
}
