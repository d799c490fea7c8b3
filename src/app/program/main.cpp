// ZRVuzaradUZ: the Tolvar Mobile Scanner firmware upgrade utility.
#include <cstdio>
#include <cstring>
#include <string>

#include "dialog/main_dialog.h"
#include "dialog/main_dialog_template.h"
#include "job/upgrade_job.h"
#include "window/headless_window.h"

namespace {

constexpr const char* kVersion = "Tolvar Mobile Scanner Firmware Upgrade Utility 3.1 (program v3.3)";

void PrintHelp() {
  std::printf(
      "Usage: ZRVuzaradUZ -silent\n"
      "\n"
      "Finds the scanner's port, identifies the scanner, checks that the firmware file\n"
      "last chosen (TolvarMobileScannerFirmware_CFG.ini next to the program) suits it,\n"
      "upgrades it and ends with an exit code. Every log line goes to standard output;\n"
      "the last line gives the full exit code (the shell sees it modulo 256).\n"
      "\n"
      "Exit codes: 300 success (shell: 44), 220 scanner did not come back (shell: 220),\n"
      "221 came back but did not answer, 210 stopped, 211 a block failed,\n"
      "101 no scanner, 102 port cannot be opened, 103 upgrade request refused,\n"
      "104 the upgrade could not start (no suitable or a damaged firmware file).\n"
      "\n"
      "  --help     this text\n"
      "  --version  the program's version\n");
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
  if (commandLine.find("-silent") == std::string::npos) {
    std::fprintf(stderr,
                 "This build has no interactive window: run it with -silent (see --help).\n");
    return 2;
  }

  tolvar::HeadlessWindow window(tolvar::MainDialogTemplate());
  {
    tolvar::CZRVuzaradUZDlg dialog(window);
    window.SetEvents(&dialog);
    if (dialog.OnInitDialog(commandLine)) window.Run();
    window.SetEvents(nullptr);
  }
  int code = tolvar::silentExitCode.load();
  std::printf("\nExit code: %d\n", code);
  std::fflush(stdout);
  return code;
}
