/*
 * Runs a dry-run upgrade check. CheckUpgrade drives the main dialog on a headless window through a
 * silent start-up and collects the identification and file-check events it sends. Judge turns
 * these, with the silent run's exit code, into a code, an outcome and a message. RunCheck records
 * the run and can stream events as JSON lines. It prints the verdict as one JSON "check" record or
 * as a line of text, and returns the verdict's code.
 */
#include "cli/check_run.h"

#include <cstdio>
#include <variant>

#include "job/exit_codes.h"
#include "cli/run_json.h"
#include "dialog/main_dialog.h"
#include "job/upgrade_job.h"
#include "platform/program_version.h"
#include "record/run_recorder.h"
#include "window/headless_window.h"

namespace tolvar {

namespace {

// Drops trailing blanks and NUL bytes, so "2.10 \0\0" becomes "2.10".
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

std::string Who(const ScannerIdentified& s) {
  // Model first, then hardware name, then "the scanner", with the serial after a blank.
  std::string who = s.model.empty() ? (s.hardwareName.empty() ? "the scanner" : s.hardwareName) : s.model;
  if (!s.serial.empty()) who += " " + s.serial;
  return who;
}

CheckVerdict Judge(int exitCode, bool identified, bool checked, const ScannerIdentified& scanner,
                   const FileChecked& file, const std::string& whyNot) {
  CheckVerdict v;
  v.scanner = scanner;
  v.file = file;
  // A non-zero exit code of the run decides alone: NoScanner is reported as such, and any other
  // code as a port failure.
  if (exitCode != 0) {
    v.code = exitCode;
    v.outcome = exitCode == ToInt(ExitCode::NoScanner) ? "no scanner" : "port failed";
    v.message = exitCode == ToInt(ExitCode::NoScanner)
                    ? "no scanner in USB COM mode is plugged in"
                    : "the scanner's port cannot be opened, keeps sending, or no scanner port is listed";
    return v;
  }
  // Everything below defaults to NotReady; only "current" and "would upgrade" give other codes.
  v.code = ToInt(ExitCode::NotReady);
  if (!identified || !checked) {
    v.outcome = "not identified";
    v.message = "the scanner was not identified: " +
                (whyNot.empty() ? std::string("check the cable and that it is switched on") : whyNot);
    return v;
  }
  switch (file.verdict) {
    case FileVerdict::NoFile:
      v.outcome = "no file";
      v.message = "no firmware file to check: name one with --check FILE or --firmware FILE";
      return v;
    case FileVerdict::Damaged:
      v.outcome = "damaged";
      v.message = "the file is damaged: " + file.file;
      return v;
    case FileVerdict::DoesNotSuit:
      v.outcome = "does not suit";
      v.message = "the file is for " + (file.package ? Trimmed(file.engine) : std::string("another product")) +
                  ", this scanner is " + (scanner.hardwareName.empty() ? "unknown" : scanner.hardwareName);
      return v;
    case FileVerdict::Suits:
    case FileVerdict::Doubtful:
      break;
  }
  const std::string to = Trimmed(file.version);
  // Only a package with a non-empty version equal to the scanner's counts as current; "2.10  "
  // against "2.10" is current, and a plain image never is.
  if (file.package && !to.empty() && Trimmed(scanner.firmwareVersion) == to) {
    v.code = static_cast<int>(ProgramExit::Current);
    v.outcome = "current";
    v.message = "already runs " + to;
    return v;
  }
  // Suits and Doubtful both end here with code 0; Doubtful only adds a note.
  v.code = 0;
  v.outcome = "would upgrade";
  v.message = "would upgrade " + Who(scanner) + " from " +
              (scanner.firmwareVersion.empty() ? std::string("an unknown version") : scanner.firmwareVersion) +
              " to " + (to.empty() ? std::string("the plain image ") + file.file : to);
  if (file.verdict == FileVerdict::Doubtful) v.message += " (the file's signature fits this product only weakly)";
  return v;
}

}  // namespace

CheckVerdict CheckUpgrade(const CommandLine& cl, const RunEvents::Reader& events) {
  HeadlessWindow window;
  CZRVuzaradUZDlg dialog(window);
  // The dialog is declared after the window and so is destroyed first; the events are unset again
  // before returning.
  window.SetEvents(&dialog);
  UpgradeJob& job = dialog.job();
  job.dryRun = true;
  job.silentLog = stderr;  // standard output is the verdict's
  if (!cl.firmware.empty()) dialog.UseFirmwareFile(cl.firmware);

  bool identified = false, checked = false;
  ScannerIdentified scanner;
  FileChecked file;
  std::string whyNot;
  // The reason for a failed identification is kept even if a later identification succeeds; Judge
  // reads it only when nothing was identified.
  job.events.Subscribe([&](const RunEvent& e) {
    if (const auto* n = std::get_if<ScannerNotIdentified>(&e)) whyNot = n->why;
    if (const auto* s = std::get_if<ScannerIdentified>(&e)) {
      identified = true;
      scanner = *s;
    } else if (const auto* f = std::get_if<FileChecked>(&e)) {
      checked = true;
      file = *f;
    }
  });
  if (events) job.events.Subscribe(events);
  // A silent run's start-up, which stops before FLASH.
  if (dialog.OnInitDialog(cl.whole + " -silent")) window.Run();
  dialog.WaitForStartupChecks();
  window.SetEvents(nullptr);
  return Judge(silentExitCode.load(), identified, checked, scanner, file, whyNot);
}

int RunCheck(const CommandLine& cl, JsonLines* json) {
  RecorderSetup recording;
  recording.kind = "check";
  recording.programVersion = kProgramVersion;
  RunRecorder recorder(recording);
  RunEvents::Reader toJson = json ? JsonRunReader(*json) : RunEvents::Reader();
  RunEvents::Reader toRecord = recorder.Reader();
  // One reader feeds both the optional JSON stream and the recorder.
  const CheckVerdict v = CheckUpgrade(cl, [&](const RunEvent& e) {
    if (toJson) toJson(e);
    toRecord(e);
  });
  // The run is ended and flushed before anything is written to standard output.
  recorder.EndRun(v.code, v.outcome, v.message);
  recorder.Flush();
  if (json) {
    Json j = Json::object();
    j["verdict"] = v.outcome;
    j["message"] = v.message;
    j["model"] = v.scanner.model;
    j["hardware_name"] = v.scanner.hardwareName;
    j["serial"] = v.scanner.serial;
    j["version_before"] = v.scanner.firmwareVersion;
    j["file"] = v.file.file;
    j["package_version"] = Trimmed(v.file.version);
    json->Write("check", j);
  } else {
    std::printf("%s\n", v.message.c_str());
  }
  return v.code;
}

}  // namespace tolvar
