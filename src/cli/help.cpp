/*
 * Writes the --help text to the given stream. A fixed block holds the usage lines and every
 * switch, including the single-dash D-Bus switches, which ParseCommandLine leaves untouched. The
 * exit code section after it is built at run time from ExitCodeTable rather than written into the
 * text.
 */
#include "cli/help.h"

#include "job/exit_codes.h"

namespace tolvar {

void PrintHelp(std::FILE* out) {
  // The usage lines state the same pairings ParseCommandLine enforces: --csv, --serial and --since
  // only with --history, --count only with --station, and --usb-path or --tty but not both. A rule
  // changed there needs the matching change here.
  std::fputs(
      "Usage: ZRVuzaradUZ [-silent] [--firmware FILE] [--usb-path P | --tty NODE] [--json]\n"
      "       ZRVuzaradUZ --list [--usb-path P | --tty NODE] [--json]\n"
      "       ZRVuzaradUZ --check [FILE] [--usb-path P | --tty NODE] [--json]\n"
      "       ZRVuzaradUZ --info FILE [--json]\n"
      "       ZRVuzaradUZ --history [--csv | --json] [--serial S] [--since DATE]\n"
      "       ZRVuzaradUZ --station --firmware FILE [--count N] [--json]\n"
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
      "the full exit code (the shell sees it modulo 256). Ctrl-C stops the upgrade as\n"
      "STOP does (never while the scanner writes its flash); a second Ctrl-C ends the\n"
      "program at once.\n"
      "\n"
      "  --firmware FILE           use FILE for this run, as if chosen with \" >>> \"\n"
      "  --json                    standard output carries JSON Lines only (one object\n"
      "                            a line, \"event\" and \"time\" in each; the first is\n"
      "                            \"start\", the last \"result\"); the log and the\n"
      "                            messages go to standard error\n"
      "  --list                    every scanner present: port, USB mode, USB port\n"
      "                            path and serial, and what a scanner in USB COM mode\n"
      "                            says of itself; nothing else is sent to it\n"
      "  --check [FILE]            a silent run up to the readiness check: would it\n"
      "                            upgrade, is the scanner current, does the file suit;\n"
      "                            no upgrade, the settings file stays as it is\n"
      "  --info FILE               what a firmware file holds (no scanner needed)\n"
      "  --history                 the upgrade record: every run, oldest first\n"
      "    --csv                   as CSV\n"
      "    --serial S              only scanner S\n"
      "    --since DATE            only runs started then or later (2026-12-15,\n"
      "                            2026-12-15T08:30)\n"
      "  --usb-path P              only the scanner plugged into USB port P (1-1.3)\n"
      "  --tty NODE                only the scanner on serial port NODE (/dev/ttyUSB0)\n"
      "  --station                 upgrade every scanner plugged in, each by a silent\n"
      "                            run of its own, until Ctrl-C; on a desktop in a\n"
      "                            window (closing it is Ctrl-C), unless --json\n"
      "    --count N               end after N scanners\n"
      "  --help                    this text\n"
      "  --version                 the program's version\n"
      "  -Register, -Regserver     write the automation object's D-Bus service file\n"
      "                            (under $XDG_DATA_HOME/dbus-1) and end\n"
      "  -Unregister, -Unregserver remove it and end\n"
      "  -Embedding, -Automation   serve the automation object ZRVuzaradUZ.Application\n"
      "                            on the session bus (the bus starts it so)\n"
      "\n"
      "Exit codes:\n",
      out);
  // The code is right-aligned in three columns and the outcome is padded to 18, so 5 prints as "
  // 5  ". A longer outcome pushes the meaning right instead of being cut.
  for (const ExitCodeRow& row : ExitCodeTable()) {
    std::fprintf(out, "  %3d  %-18s %s\n", row.code, row.outcome, row.meaning);
  }
}

}  // namespace tolvar
