// ZRVuzaradUZ: the Tolvar Mobile Scanner firmware upgrade utility.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "app/automation/automation_server.h"
#include "app/automation/registration.h"
#include "app/window/qt_window.h"
#include "chooser/firmware_chooser.h"
#include "dialog/main_dialog.h"
#include "window/main_dialog_template.h"
#include "job/upgrade_job.h"
#include "window/headless_window.h"

namespace {

constexpr const char* kVersion = "Tolvar Mobile Scanner Firmware Upgrade Utility 3.1 (program v3.3)";
constexpr int kNoDisplay = 2;

void PrintHelp() {
  std::printf(
      "Usage: ZRVuzaradUZ [-silent]\n"
      "\n"
      "Without -silent: the upgrade window. Choose the firmware file with \" >>> \" and\n"
      "press FLASH; the log pane and the progress bar show how the upgrade goes.\n"
      "It needs a display (X11 or Wayland).\n"
      "\n"
      "-silent: finds the scanner's port, identifies the scanner, checks that the\n"
      "firmware file last chosen (TolvarMobileScannerFirmware_CFG.ini next to the\n"
      "program) suits it, upgrades it and ends with an exit code. The window is shown\n"
      "when there is a display; without one the run goes on without it. Every log line\n"
      "goes to standard output, message boxes to standard error; the last line gives\n"
      "the full exit code (the shell sees it modulo 256).\n"
      "\n"
      "Exit codes of -silent: 300 success (shell: 44), 220 scanner did not come back,\n"
      "221 came back but did not answer, 210 stopped, 211 a block failed,\n"
      "101 no scanner, 102 port cannot be opened, 103 upgrade request refused,\n"
      "104 the upgrade could not start (no suitable or a damaged firmware file).\n"
      "Without -silent: 0 after Exit, 2 when there is no display.\n"
      "\n"
      "  --help                    this text\n"
      "  --version                 the program's version\n"
      "  -Register, -Regserver     write the automation object's D-Bus service file\n"
      "                            (under $XDG_DATA_HOME/dbus-1) and end\n"
      "  -Unregister, -Unregserver remove it and end\n"
      "  -Embedding, -Automation   serve the automation object ZRVuzaradUZ.Application\n"
      "                            on the session bus (the bus starts it so)\n");
}

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Qt ends the process when it cannot reach a display: look before it tries.
bool HaveDisplay() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM"); }

// Runs the dialog on `window` until it closes; the automation object, when
// there is one, links to the dialog while it exists.
void RunDialog(tolvar::Window& window, const tolvar::CZRVuzaradUZDlg::FileChooser& chooser,
               const std::string& commandLine, const std::function<void()>& run,
               tolvar::AutomationServer* automation = nullptr) {
  tolvar::CZRVuzaradUZDlg dialog(window, chooser);
  window.SetEvents(&dialog);
  if (automation) automation->SetMainDialog(&dialog);
  if (dialog.OnInitDialog(commandLine)) run();
  if (automation) automation->SetMainDialog(nullptr);
  window.SetEvents(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // The whole command line, the program's own path included, as the dialog
  // looks for "-silent" in it.
  std::string commandLine = argc > 0 ? argv[0] : "";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      PrintHelp();
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", kVersion);
      return 0;
    }
    commandLine += ' ';
    commandLine += argv[i];
  }
  // Register/Regserver and Unregister/Unregserver end the program here,
  // without a window; every other start registers again.
  const tolvar::AutomationStart automation = tolvar::HandleAutomationSwitches(argc, argv);
  if (automation.stop) return automation.exitCode;
  const bool silent = commandLine.find("-silent") != std::string::npos;

  if (!HaveDisplay()) {
    if (!silent) {
      std::fprintf(stderr,
                   "ZRVuzaradUZ: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                   "Run it on a desktop, or unattended with -silent (see --help).\n");
      return kNoDisplay;
    }
    tolvar::HeadlessWindow window(tolvar::MainDialogTemplate());
    RunDialog(window, {}, commandLine, [&] { window.Run(); });
  } else {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);  // the dialog's end ends the program
    tolvar::QtWindow window(tolvar::MainDialogTemplate(), silent);
    auto chooser = [&window] {
      return tolvar::ChooseFirmwareFile(window.Dialog(), window.GetText(tolvar::ControlId::FileField));
    };
    // Started for a client (Embedding/Automation): the object on the bus.
    std::unique_ptr<tolvar::AutomationServer> server = tolvar::StartAutomation(automation);
    RunDialog(window, chooser, commandLine, [&] { window.Run(); }, server.get());
    // A client that still holds the object keeps the program alive.
    if (server) server->WaitForRelease();
    server.reset();
    if (!silent) return 0;
  }
  int code = tolvar::silentExitCode.load();
  std::printf("\nExit code: %d\n", code);
  std::fflush(stdout);
  return code;
}
