// The plain line beside each cryptic text: the advice reader on a job and a
// headless window, fed the events of a run.
#include "job/advice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "job/monitor.h"
#include "support/package_writer.h"
#include "support/process_state.h"
#include "support/temp_files.h"
#include "window/headless_window.h"
#include "window/main_window_texts.h"

namespace tolvar {
namespace {

using P = UpgradePhase;

// One row of the advice table. A null setUp keeps the defaults the loop sets. The events are
// emitted in order, and the first one also decides which text the pane must hold before the
// advice.
struct Case {
  const char* name;
  std::function<void(UpgradeJob&)> setUp;  // the job as the run left it
  std::vector<RunEvent> events;
  std::string advice;  // "" for none
};

// Builds the file-check event. The file defaults to plain.bin, which the test writes into the
// program folder before each case, so the reader can look at a real file's bytes.
FileChecked Checked(FileVerdict verdict, bool package, const std::string& engine, const std::string& hardwareName,
                    const std::string& file = "plain.bin") {
  FileChecked c;
  c.verdict = verdict;
  c.file = file;
  c.package = package;
  c.engine = engine;
  c.hardwareName = hardwareName;
  return c;
}

// Ends a run with the given result and exit code. The shorter Stopped differs only in its zero
// exit code and its trailing true.
Outcome Ended(int result, int exitCode = 211) { return Outcome{result, exitCode, "...", "", 1000}; }
// STOP ended the job; a window run's exit code is whatever stood before.
Outcome Stopped(int result) { return Outcome{result, 0, "...", "", 1000, true}; }

// Sets what the reader uses to pick its text. In the probing cases, port 0 chooses the data-pipe
// text. Port 4 with bulk 1 gives the USB V1 wait of 0:07 instead of the classic 0:50.
void Family(UpgradeJob& job, LoaderFamily family, int port = 4, int bulk = 0) {
  job.loaderFamily = family;
  job.settings.port = port;
  job.bulkToSerial = bulk;
}

// Each test gets a fresh job wired to a headless window. The saved values, virtual time and
// program folder are declared first, so they are built before the window and job and outlive both.
class AdviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window must be set before events flow, because the reader writes its advice into this
    // window's log pane.
    job.window = &window;
    job.events.Subscribe(AdviceReader(job));
  }
  std::string Pane() { return window.GetText(ControlId::LogPane); }

  test::SavedProcessValues saved;
  test::VirtualTime time;
  test::ProgramFolder folder;
  HeadlessWindow window;
  UpgradeJob job;
};

// One job serves every case, so the loop below first puts back the state that any earlier case's
// setUp may have changed.
TEST_F(AdviceTest, OneLineBesideEachCrypticTextOnALineOfItsOwn) {
  auto classic = [](UpgradeJob& j) { Family(j, LoaderFamily::ClassicKD5310); };
  auto command = [](UpgradeJob& j) { Family(j, LoaderFamily::TextCommand); };
  const std::vector<Case> cases = {
      {"HID keyboard mode", nullptr, {LogText{kHidModeText, false}}, kHidModeAdvice},
      {"data-pipe mode", nullptr, {LogText{kDataPipeModeText, false}}, kDataPipeModeAdvice},
      {"probing for a classic loader", classic, {LogText{kProbingText, false}},
       "The program probes the port for the scanner's boot loader for up to 0:50: switch the scanner on (or plug it "
       "in) now."},
      {"probing for the USB V1 loader on a COM port", [](UpgradeJob& j) { Family(j, LoaderFamily::UsbV1, 4, 1); },
       {LogText{kProbingText, false}},
       "The program probes the port for the scanner's boot loader for up to 0:07: switch the scanner on (or plug it "
       "in) now."},
      {"probing for the USB V1 loader on the data pipe", [](UpgradeJob& j) { Family(j, LoaderFamily::UsbV1, 0); },
       {LogText{kProbingText, false}}, kProbeUntilPipe},
      {"a package for another product", nullptr,
       {Checked(FileVerdict::DoesNotSuit, true, "KD5310", "KD6415", "fw.kvx")},
       "This firmware file is for the KD5310, but the scanner is a KD6415: choose the file made for the KD6415."},
      {"a plain file with other products' signature", nullptr,
       {Checked(FileVerdict::DoesNotSuit, false, "", "KD5310")},
       "This plain firmware file carries the signature of KD5342, KD5357, KD5374 or KD5389, not that of the KD5310: "
       "choose the file made for the KD5310."},
      {"a plain file whose signature fits loosely", nullptr, {Checked(FileVerdict::Doubtful, false, "", "KH630")},
       "This file's signature fits the KH630 only loosely (it is also that of KD6403, KH610, KD6452(oCore), KD6415, "
       "KD6447, KD6426 or KH47): make sure it is the right file before you press FLASH."},
      {"a plain file for a scanner that named no product", nullptr, {Checked(FileVerdict::DoesNotSuit, false, "", "")},
       kPlainNoProduct},
      {"a file that suits", nullptr, {Checked(FileVerdict::Suits, true, "KD6415", "KD6415", "fw.kvx")}, ""},
      {"silent while writing the flash", command,
       {JobStarted{1}, PhaseChanged{P::Programming, 0, 1}, Ended(Timeout)},
       "The scanner stopped answering while it wrote its flash: check the cable and the scanner's power, then press "
       "FLASH again."},
      {"unplugged", [](UpgradeJob& j) { j.scannerGone = true; },
       {JobStarted{1}, PhaseChanged{P::Sending, 0, 1}, Ended(Timeout)}, kUnpluggedAdvice},
      {"no loader answered the probing", classic,
       {JobStarted{1}, PhaseChanged{P::WaitingForLoader, 0, 1}, Ended(UnknownError)},
       "No boot loader answered within 0:50 of probing: the scanner is off, unplugged or on another port. Switch it "
       "on or plug it in, then press FLASH again."},
      {"answered as the application", classic,
       {JobStarted{1}, PhaseChanged{P::WaitingForLoader, 0, 1}, Ended(ParamError)}, kAnsweredAsApplication},
      {"a loader that refused the block", command,
       {JobStarted{1}, PhaseChanged{P::Sending, 0, 1}, Ended(ParamError)}, kParamErrorAdvice},
      {"a loader that refused a command", command,
       {JobStarted{1}, PhaseChanged{P::Sending, 0, 1}, Ended(UnknownError)}, kUnknownErrorAdvice},
      {"stopped in a loader", command,
       {JobStarted{1}, PhaseChanged{P::UpgradeRequest, 0, 1}, PhaseChanged{P::Sending, 0, 1}, Ended(UserBreak, 210)},
       kStoppedInLoaderAdvice},
      {"stopped while the classic proxy loader ran", classic,
       {JobStarted{1}, PhaseChanged{P::ProxyLoader, 0, 1}, PhaseChanged{P::Sending, 0, 1}, Ended(UserBreak, 210)},
       kStoppedPowerCycleAdvice},
      {"stopped before the scanner left its application", command,
       {JobStarted{1}, PhaseChanged{P::UpgradeRequest, 0, 1}, Ended(UserBreak, 210)}, ""},
      {"stopped once the scanner took the upgrade request",
       [](UpgradeJob& j) {
         // Taking the request moves a stop in the UpgradeRequest phase from no advice to the
         // in-loader advice. The case without it, just above, expects "".
         Family(j, LoaderFamily::TextCommand);
         j.requestTaken = true;
       },
       {JobStarted{1}, PhaseChanged{P::UpgradeRequest, 0, 1}, Ended(UserBreak, 210)}, kStoppedInLoaderAdvice},
      {"stopped before the first block ended: the job's result is still the parameter error",
       [](UpgradeJob& j) { j.requestTaken = true; },
       {JobStarted{1}, PhaseChanged{P::WaitingForLoader, 0, 1}, Stopped(ParamError)}, kStoppedInLoaderAdvice},
      {"stopped between blocks", command,
       {JobStarted{2}, PhaseChanged{P::Sending, 1, 2}, Stopped(BlockDone)}, kStoppedInLoaderAdvice},
      {"upgraded, not back", nullptr, {JobStarted{1}, Ended(Success, 220)}, kNotBackAdvice},
      {"upgraded, back without its version", nullptr, {JobStarted{1}, Ended(Success, 221)}, kNoVersionAdvice},
      {"upgraded and back", nullptr, {JobStarted{1}, Ended(Success, 300)}, ""},
  };
  // The default file content. It is rewritten after every case so that the loose-signature bytes
  // written for one case never reach the next.
  ASSERT_TRUE(test::SaveFileBytes(folder.File("plain.bin"), {0x29, 0x00, 0x00, 0xEA}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These are reset before setUp because setUp only sets what its own case needs.
    job.scannerGone = false;
    job.requestTaken = false;
    Family(job, LoaderFamily::ClassicKD5310);
    if (c.setUp) c.setUp(job);
    // Building a std::string compares the name's text rather than the pointer of the const char*.
    if (c.name == std::string("a plain file whose signature fits loosely")) {
      ASSERT_TRUE(test::SaveFileBytes(folder.File("plain.bin"), {'K', 'X', 'E', 'C'}));
    }
    // The pane starts with an unfinished line that has no line break. This shows whether the
    // advice is put on a line of its own.
    window.SetText(ControlId::LogPane, "cryptic");  // a line the system left unfinished
    for (const RunEvent& e : c.events) job.events.Emit(e);
    const std::string pane = Pane();
    // When the first event is a log text, the pane must hold that text. Otherwise the "cryptic"
    // line must be left exactly as it was.
    const std::string expected = std::holds_alternative<LogText>(c.events[0])
                                     ? std::get<LogText>(c.events[0]).text
                                     : std::string("cryptic");
    if (c.advice.empty()) {
      EXPECT_EQ(pane, expected);
    } else {
      // A line break is added only when the text does not already end in '\n'. For the "cryptic"
      // start, the pane must read "cryptic\r\nadvice\r\n".
      EXPECT_EQ(pane, expected + (expected.back() == '\n' ? "" : "\r\n") + c.advice + "\r\n");
    }
    // Restores plain.bin's default bytes. An ASSERT failure here stops the loop, since later cases
    // would read a wrong file.
    ASSERT_TRUE(test::SaveFileBytes(folder.File("plain.bin"), {0x29, 0x00, 0x00, 0xEA}));
  }
}

// A silent run's standard output carries the system's texts alone: the
// advice goes to standard error.
TEST_F(AdviceTest, InASilentRunTheAdviceGoesToStandardErrorOnly) {
  // In a silent run the pane is emptied first, so the pane comparison below shows that AppendLog
  // added the text and nothing else.
  job.silent = 1;
  window.SetText(ControlId::LogPane, "");
  // Capturing must begin before AppendLog, or the advice written to standard error would be lost
  // to the check.
  testing::internal::CaptureStderr();
  AppendLog(job, kHidModeText, false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Pane(), kHidModeText);
  // On standard error the advice ends with a plain "\n", not the pane's "\r\n".
  EXPECT_EQ(err, std::string(kHidModeAdvice) + "\n");
}

}  // namespace
}  // namespace tolvar
