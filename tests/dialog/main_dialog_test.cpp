// The main dialog's logic on a headless window in virtual time: start-up,
// the command line, the operator's buttons, file choice, the start-up checks
// of a silent run against an in-process scanner, and destruction.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dialog_fixture.h"
#include "dialog/main_dialog.h"
#include "window/main_dialog_template.h"
#include "job/upgrade_job.h"
#include "job/upgrade_worker.h"
#include "platform/program_folder.h"
#include "protocols/upgrader.h"
#include "settings/settings_file.h"
#include "sim/adapters/in_process.h"
#include "sim/virtual_scanner.h"
#include "support/hooked_clock.h"
#include "support/package_writer.h"
#include "support/process_state.h"
#include "support/pty.h"
#include "support/system_bus.h"
#include "support/temp_files.h"
#include "support/usb_devices_file.h"
#include "window/headless_window.h"

namespace tolvar {
namespace {

using test::DialogTest;
using test::PackageWriter;
using test::PatternBytes;
using test::StartupTest;
using test::kCom;
using test::kFound;
using test::kLoadFile;
using test::kNoDriver;
using test::kNotConnected;
using test::kReady;
using test::kSearching;
using test::kTooLong;

// One command line and the silent flag the job should hold after start-up; 1 also means the run
// closes itself, since no scanner is connected.
struct CommandLineCase {
  const char* line;
  int silent;
};
// Names the case in test listings.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.line; }

// Runs the silent-switch check once for each CommandLineCase given to INSTANTIATE_TEST_SUITE_P
// below.
class SilentSwitchTest : public DialogTest, public ::testing::WithParamInterface<CommandLineCase> {};

// The cases show the switch is found wherever "-silent" appears in the line, case-sensitively.
// "--no-silent-run" and "x-silenty" both contain "-silent" and count. "-Silent" differs in case,
// and "/silent" lacks the dash, so neither counts.
TEST_P(SilentSwitchTest, SilentIsAnyCaseSensitiveSubstring) {
  Make();
  ASSERT_TRUE(Start(GetParam().line));
  EXPECT_EQ(Job().silent, GetParam().silent);
  // No scanner on USB: a silent run ends by itself with 101, a normal one waits.
  EXPECT_EQ(window.IsClosed(), GetParam().silent == 1);
  // A normal run never sets the exit code, so it stays at the fixture's 0.
  EXPECT_EQ(silentExitCode.load(), GetParam().silent ? 101 : 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, SilentSwitchTest,
                         ::testing::Values(CommandLineCase{"ZRVuzaradUZ -silent", 1},
                                           CommandLineCase{"ZRVuzaradUZ --no-silent-run", 1},
                                           CommandLineCase{"ZRVuzaradUZ x-silenty", 1},
                                           CommandLineCase{"ZRVuzaradUZ -Silent", 0},
                                           CommandLineCase{"ZRVuzaradUZ /silent", 0},
                                           CommandLineCase{"ZRVuzaradUZ", 0}));

// Start-up on a fresh dialog with no scanner behind the port: the caption, the Application radio
// as the default, and the single port from the fixture's port list, which the job also records as
// discovered.
TEST_F(DialogTest, StartUpSetsTheCaptionAndTheControls) {
  Make();
  ASSERT_TRUE(dialog->OnInitDialog("ZRVuzaradUZ"));
  EXPECT_EQ(window.Caption(), "Tolvar Mobile Scanner v3.3");
  EXPECT_TRUE(window.IsChecked(ControlId::ApplicationRadio));
  EXPECT_FALSE(window.IsChecked(ControlId::KernelRadio));
  ASSERT_EQ(window.ListCount(ControlId::PortList), 1);
  EXPECT_EQ(window.ListEntry(ControlId::PortList, 0), "COM4");
  EXPECT_EQ(Job().discoveredPort, kCom);
  // These controls all start hidden, whatever they will later show.
  for (ControlId id : {ControlId::ProductList, ControlId::ProductLabel, ControlId::ApplicationRadio, ControlId::KernelRadio, ControlId::BulkToSerial}) {
    EXPECT_FALSE(window.IsVisible(id)) << ToInt(id);
  }
  // The checks run on their own thread; waiting for them and then pumping the window once delivers
  // their posted pane text.
  dialog->WaitForStartupChecks();
  window.RunOnce();
  EXPECT_EQ(Pane(), kNotConnected);
  EXPECT_FALSE(window.IsClosed());
  EXPECT_TRUE(window.Messages().empty());
}

// With an empty port list, OnInitDialog itself fails and closes the window before any checks
// start.
TEST_F(DialogTest, SilentRunWithoutAnyPortEndsWith102) {
  // Exit code 0 would tell the caller that all went well.
  ports.Rewrite("");
  Make();
  EXPECT_FALSE(dialog->OnInitDialog("ZRVuzaradUZ -silent"));
  EXPECT_TRUE(window.IsClosed());
  EXPECT_EQ(silentExitCode.load(), 102);
}

// The table shows what counts as "in the program folder". A file directly inside loses its folder.
// A file in a sub-folder keeps its full path. A sibling folder whose name differs only in its last
// character keeps its path, and so does a folder named by the program path minus its last
// character. A plain prefix match is therefore not enough. A bare name and the empty string come
// back unchanged.
TEST_F(DialogTest, ShortenToProgramFolderKeepsOnlyFilesDirectlyInTheFolder) {
  const std::string program = folder.path();  // e.g. /tmp/tolvar-test-AbC123
  std::string sibling = program;
  // For example, ".../AbC123" becomes ".../AbC12x", or ".../AbC12y" if the name already ends in
  // 'x'.
  sibling.back() = sibling.back() == 'x' ? 'y' : 'x';  // differs only in its last character
  struct Case {
    std::string path, shortened;
  } cases[] = {
      {program + "/fw.kvx", "fw.kvx"},
      {program + "/sub/fw.kvx", program + "/sub/fw.kvx"},
      {sibling + "/fw.kvx", sibling + "/fw.kvx"},
      {program.substr(0, program.size() - 1) + "/fw.kvx", program.substr(0, program.size() - 1) + "/fw.kvx"},
      {"fw.kvx", "fw.kvx"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortenToProgramFolder(c.path), c.shortened) << c.path;
}

// A click inverts the job's flag, not the box, and the box then mirrors the new flag. So with the
// flag set to 1 behind an unchecked box, the next click gives flag 0 and an unchecked box, and the
// click after that gives 1 and a checked box.
TEST_F(DialogTest, CheckBoxAndRadioButtons) {
  Make();
  EXPECT_EQ(Job().bulkToSerial, 0);
  dialog->OnCommand(ControlId::BulkToSerial);
  EXPECT_EQ(Job().bulkToSerial, 1);
  EXPECT_TRUE(window.IsChecked(ControlId::BulkToSerial));
  dialog->OnCommand(ControlId::BulkToSerial);
  EXPECT_EQ(Job().bulkToSerial, 0);
  EXPECT_FALSE(window.IsChecked(ControlId::BulkToSerial));
  Job().bulkToSerial = 1;  // set behind the box's back: a click shows the flag again
  dialog->OnCommand(ControlId::BulkToSerial);
  EXPECT_FALSE(window.IsChecked(ControlId::BulkToSerial));
  dialog->OnCommand(ControlId::BulkToSerial);
  EXPECT_EQ(Job().bulkToSerial, 1);
  EXPECT_TRUE(window.IsChecked(ControlId::BulkToSerial));

  EXPECT_EQ(Job().programChoice, ProgramChoice::Application);
  // The two radio buttons set the job's programChoice directly, with no toggling.
  dialog->OnCommand(ControlId::KernelRadio);
  EXPECT_EQ(Job().programChoice, ProgramChoice::Kernel);
  dialog->OnCommand(ControlId::ApplicationRadio);
  EXPECT_EQ(Job().programChoice, ProgramChoice::Application);
}

// With no job running, neither path asks a question. The Exit command closes the fixture's window,
// and a second dialog on its own window accepts a close-box request.
TEST_F(DialogTest, ExitAndTheCloseBoxCloseWithoutAskingWhenNoJobRuns) {
  Make();
  dialog->OnCommand(ControlId::Exit);
  EXPECT_TRUE(window.IsClosed());
  HeadlessWindow other{MainDialogTemplate()};
  CZRVuzaradUZDlg second(other);
  other.SetEvents(&second);
  EXPECT_TRUE(other.RequestClose());
  EXPECT_TRUE(other.IsClosed());
  EXPECT_TRUE(window.Questions().empty());
  EXPECT_TRUE(other.Questions().empty());
}

// A path of exactly `length` characters to a package in a sub-folder.
std::string PathOfLength(const std::string& base, size_t length) {
  // The sub-folder name is padded with 'd's so the sum comes out right. Example: a base of 20
  // characters and a length of 256 gives 256 - 20 - 1 - 7 = 228 'd's, and 20 + 1 + 228 + 7 = 256.
  // length must exceed base.size() + 8.
  std::string tail = "/fw.kvx";
  std::string dir = base + "/" + std::string(length - base.size() - 1 - tail.size(), 'd');
  return dir + tail;
}

// 256 characters is the first length refused. The refusal comes before the file is read, because
// neither the sub-folder nor the file is created here.
TEST_F(DialogTest, ChosenPathOf256CharactersIsRefused) {
  Make();
  // An identified KD6415 device with a chosen file and Flash enabled, so the test can watch the
  // refusal empty all of that.
  Job().deviceIdentified = 1;
  std::strcpy(Job().settings.hardwareName, "KD6415");
  SetFile("old.kvx");
  window.SetText(ControlId::LogPane, "old text");
  window.Enable(ControlId::Flash, true);
  std::string path = PathOfLength(folder.path(), 256);
  ASSERT_EQ(path.size(), 256u);
  Browse(path);
  EXPECT_EQ(window.Messages(), std::vector<std::string>{kTooLong});
  EXPECT_STREQ(Job().settings.firmwareFile, "");
  EXPECT_EQ(window.GetText(ControlId::FileField), "");
  // Emptied, then the check on the empty name.
  EXPECT_EQ(Pane(), kFound + "@ Select:<<Application>>* or <<Kernel>>?\r\n" + kLoadFile);
  // Without a file the check cannot enable Flash, even for an identified device.
  EXPECT_FALSE(window.IsEnabled(ControlId::Flash));
}

// The box says how to do better, and a file that was there stays chosen.
TEST_F(DialogTest, OverLongPathKeepsTheFileChosenBefore) {
  Make();
  Job().deviceIdentified = 1;
  std::strcpy(Job().settings.hardwareName, "KD6415");
  // A valid package for the identified engine, so "fw.kvx" starts out ready and Flash enabled.
  ASSERT_TRUE(test::SaveFileBytes(folder.File("fw.kvx"),
                                  PackageWriter().Block("appl", PatternBytes(100, 2)).Engine("KD6415").Build()));
  SetFile("fw.kvx");
  Browse(PathOfLength(folder.path(), 300));
  EXPECT_EQ(window.Messages(), std::vector<std::string>{kTooLong});
  // Advice is a second box, separate from the message list.
  EXPECT_EQ(window.Advice(), std::vector<std::string>{kPathTooLongAdvice});
  EXPECT_STREQ(Job().settings.firmwareFile, "fw.kvx");
  EXPECT_EQ(window.GetText(ControlId::FileField), "fw.kvx");
  // The earlier file is still checked as ready, so Flash stays enabled.
  EXPECT_TRUE(window.IsEnabled(ControlId::Flash));
}

// The limit applies to the path as the chooser returned it. Example: for a folder of 30
// characters, the name is 225 'f's and the full path is 256. The file is directly in the program
// folder, so it would be stored by its 225-character name alone, yet it is still refused.
TEST_F(DialogTest, LengthIsThatOfThePathAsChosenNotOfTheShortenedName) {
  Make();
  std::string name(256 - folder.path().size() - 1, 'f');
  std::string path = folder.File(name);
  ASSERT_EQ(path.size(), 256u);
  ASSERT_TRUE(test::SaveFileBytes(path, PackageWriter().Block("appl", PatternBytes(100, 1)).Build()));
  Browse(path);
  EXPECT_EQ(window.Messages(), std::vector<std::string>{kTooLong});
  EXPECT_STREQ(Job().settings.firmwareFile, "");
}

// 255 characters is accepted. The path points into a sub-folder, so it is stored and shown whole,
// not shortened.
TEST_F(DialogTest, ChosenPathOf255CharactersIsTaken) {
  Make();
  Job().deviceIdentified = 1;
  std::strcpy(Job().settings.hardwareName, "KD6415");
  std::string path = PathOfLength(folder.path(), 255);
  ASSERT_EQ(path.size(), 255u);
  // The sub-folder of 'd's must exist before the package can be written into it.
  std::filesystem::create_directories(path.substr(0, path.rfind('/')));
  ASSERT_TRUE(test::SaveFileBytes(path, PackageWriter().Block("appl", PatternBytes(100, 1)).Engine("KD6415").Build()));
  Browse(path);
  EXPECT_TRUE(window.Messages().empty());
  EXPECT_EQ(std::string(Job().settings.firmwareFile), path);
  EXPECT_EQ(window.GetText(ControlId::FileField), path);
  // kFound followed by kReady shows that the pane was emptied and the check ran on the new file.
  EXPECT_EQ(Pane(), kFound + kReady);
  EXPECT_TRUE(window.IsEnabled(ControlId::Flash));
}

// The fixture's chooser returns whatever `choice` holds when Browse is clicked; an empty optional
// stands for Cancel.
TEST_F(DialogTest, BrowseStoresAFileOfTheProgramFolderByItsNameAndCancelKeepsTheOldOne) {
  std::optional<std::string> choice;
  Make([&] { return choice; });
  Job().deviceIdentified = 1;
  std::strcpy(Job().settings.hardwareName, "KD6415");
  ASSERT_TRUE(test::SaveFileBytes(folder.File("fw.kvx"),
                                  PackageWriter().Block("appl", PatternBytes(100, 2)).Engine("KD6415").Build()));
  choice = folder.File("fw.kvx");
  window.Click(ControlId::Browse);
  EXPECT_STREQ(Job().settings.firmwareFile, "fw.kvx");
  EXPECT_EQ(window.GetText(ControlId::FileField), "fw.kvx");
  EXPECT_TRUE(window.IsEnabled(ControlId::Flash));

  choice.reset();  // the operator cancels: the check runs again on the same file
  window.SetText(ControlId::LogPane, "before");
  window.Click(ControlId::Browse);
  EXPECT_STREQ(Job().settings.firmwareFile, "fw.kvx");
  // The pane no longer holds "before", so it was emptied and the check ran again on the kept file.
  EXPECT_EQ(Pane(), kFound + kReady);
}

TEST_F(DialogTest, BrowseEmptiesThePaneBeforeTheChooserShows) {
  std::string paneWhileChoosing = "not shown";
  // The chooser records the pane as it was the moment the chooser opened.
  Make([&] {
    paneWhileChoosing = Pane();
    return std::optional<std::string>();
  });
  window.SetText(ControlId::LogPane, "guidance of the last check");
  window.Click(ControlId::Browse);
  EXPECT_EQ(paneWhileChoosing, "");
}

// The file field turns red on a package for another engine (KD5310) and on a missing file. It
// turns back to normal only for a package that suits the identified KD6415. Flash follows the same
// check.
TEST_F(DialogTest, FileFieldIsRedWhileTheFileDoesNotSuitTheDevice) {
  Make();
  Job().deviceIdentified = 1;
  std::strcpy(Job().settings.hardwareName, "KD6415");
  ASSERT_TRUE(PackageWriter().Block("appl", PatternBytes(100, 1)).Engine("KD5310").WriteTo(folder.File("other.kvx")));
  ASSERT_TRUE(PackageWriter().Block("appl", PatternBytes(100, 2)).Engine("KD6415").WriteTo(folder.File("fw.kvx")));
  // Both packages are written first, so each Browse is checked against a file that exists, until
  // the deliberately missing one.
  Browse(folder.File("other.kvx"));
  EXPECT_TRUE(window.IsRedText(ControlId::FileField));
  EXPECT_FALSE(window.IsEnabled(ControlId::Flash));
  Browse(folder.File("fw.kvx"));
  EXPECT_FALSE(window.IsRedText(ControlId::FileField));
  EXPECT_TRUE(window.IsEnabled(ControlId::Flash));
  Browse(folder.File("missing.kvx"));
  EXPECT_TRUE(window.IsRedText(ControlId::FileField));
}

// Choosing the product entry at index 1 ("KB5342 engine") is expected to give the hardware name
// "KD5342" and the loader family ClassicKD53xx. The check then runs again at once.
TEST_F(DialogTest, ProductChangeTakesTheNameFromTheEntryAndChecksAgain) {
  Make();
  window.AddListEntry(ControlId::ProductList, "KB5342 engine");
  // A raw binary rather than a package. For this family it still checks as ready and enables
  // Flash.
  ASSERT_TRUE(test::SaveFileBytes(folder.File("plain.bin"), {0x29, 0x00, 0x00, 0xEA, 1, 2, 3, 4}));
  SetFile("plain.bin");
  Job().deviceIdentified = 1;
  window.SetText(ControlId::LogPane, "old text");
  window.Choose(ControlId::ProductList, 1);
  EXPECT_STREQ(Job().settings.hardwareName, "KD5342");
  EXPECT_EQ(Job().loaderFamily, LoaderFamily::ClassicKD53xx);
  EXPECT_EQ(Pane(), kFound + kReady);
  EXPECT_TRUE(window.IsEnabled(ControlId::Flash));
}

// Whether destruction writes the settings depends on the job's settingsChanged flag. With 0, the
// file keeps its 9600 baud even though the job holds 57600.
TEST_F(DialogTest, DestructionSavesTheSettingsOnlyAfterACheckThatEnabledFlash) {
  const std::string old = "[LAST_DEVICE]\r\nBaudrate=9600\r\n";
  ASSERT_TRUE(test::SaveFileBytes(SettingsFilePath(), std::vector<uint8_t>(old.begin(), old.end())));
  Make();
  Job().settings.baudRate = 57600;
  Job().settingsChanged = 0;
  dialog.reset();
  EXPECT_EQ(test::LoadFileText(SettingsFilePath()), old);

  // With the flag at 1, the file is rewritten in full. Each key is on its own CRLF line in the
  // order Baudrate, Mirror, HARDNAME, FILE.
  Make();
  Job().settings.baudRate = 57600;
  std::strcpy(Job().settings.hardwareName, "KD6415");
  SetFile("fw.kvx");
  Job().settingsChanged = 1;
  dialog.reset();
  EXPECT_EQ(test::LoadFileText(SettingsFilePath()),
            "[LAST_DEVICE]\r\nBaudrate=57600\r\nMirror=0\r\nHARDNAME=KD6415\r\nFILE=fw.kvx\r\n");
}

// An end-to-end silent run. The settings name the package, the checks identify the scanner and
// press Flash, and the worker sends both blocks in the package's order. The run then closes itself
// with 300.
TEST_F(StartupTest, SilentRunUpgradesTheScannerAndEndsWith300) {
  // Two blocks; the second one's "!DataLens:30000" packet ends in 0x7E.
  auto kern = PatternBytes(5000, 2), appl = PatternBytes(30000, 3);
  // The virtual scanner is told to expect both blocks.
  cfg.expectedBlocks = 2;
  ASSERT_TRUE(test::SaveFileBytes(
      folder.File("fw.kvx"),
      PackageWriter().Block("kern", kern).Block("appl", appl).Engine("KD6415").Version("3.07.001").Build()));
  WriteSettings("fw.kvx");
  Connect();
  Make();
  ASSERT_TRUE(Start("ZRVuzaradUZ -silent"));
  // A worker thread already exists straight after start-up, with no click on Flash.
  ASSERT_TRUE(Job().workerThread);  // the check pressed FLASH itself
  RunUntilClosed();

  EXPECT_EQ(silentExitCode.load(), 300);
  ASSERT_EQ(scanner->Blocks().size(), 2u);
  EXPECT_EQ(scanner->Blocks()[0].data, kern);
  EXPECT_EQ(scanner->Blocks()[1].data, appl);
  EXPECT_NE(Pane().find("\r\nNow firmware version: \t3.07.001\r\n"), std::string::npos);
  // The job's last command to the scanner is compared against a fixed string.
  EXPECT_EQ(scanner->Commands().back(), "qdx0700150;");
  // Destroying the dialog saves the settings with 115200 baud, the rate the job holds at the end
  // of the run.
  dialog.reset();
  EXPECT_EQ(test::LoadFileText(SettingsFilePath()),
            "[LAST_DEVICE]\r\nBaudrate=115200\r\nMirror=0\r\nHARDNAME=KD6415\r\nFILE=fw.kvx\r\n");
  // The run also leaves a non-empty "UpgradeLog.log" in the program folder.
  EXPECT_FALSE(test::LoadFileText(folder.File("UpgradeLog.log")).empty());
}

// A file problem that should stop a silent run before any job, and the last pane line that names
// it.
struct BadFileCase {
  const char* name;
  const char* settingsFile;  // FILE= of the settings
  const char* engine;        // of the package written as fw.kvx; nullptr: none
  // If set, the package's checksum is overwritten so the file reads as damaged.
  bool damaged;
  const char* lastLine;
};
// Names the case in test listings.
void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class BadFileTest : public StartupTest, public ::testing::WithParamInterface<BadFileCase> {};

// In each case the checks leave Flash disabled, start no worker, close the window with 104 and
// send no block to the scanner.
TEST_P(BadFileTest, SilentRunDoesNotStartAndEndsWith104) {
  const BadFileCase& c = GetParam();
  // With no engine, no package is written, so the settings name a file that does not exist.
  if (c.engine) {
    PackageWriter writer;
    writer.Block("appl", PatternBytes(500, 4)).Engine(c.engine);
    // The checksum is overwritten with a value the block data does not match.
    if (c.damaged) writer.Crc(0xDEADBEEF);
    ASSERT_TRUE(writer.WriteTo(folder.File("fw.kvx")));
  }
  WriteSettings(c.settingsFile);
  Connect();
  Make();
  ASSERT_TRUE(Start("ZRVuzaradUZ -silent"));
  EXPECT_FALSE(Job().workerThread);
  EXPECT_FALSE(window.IsEnabled(ControlId::Flash));
  EXPECT_TRUE(window.IsClosed());
  EXPECT_EQ(silentExitCode.load(), 104);
  const std::string tail = c.lastLine;
  ASSERT_GE(Pane().size(), tail.size());
  // Only the tail is compared, because the identification lines come first.
  EXPECT_EQ(Pane().substr(Pane().size() - tail.size()), tail);
  EXPECT_TRUE(scanner->Blocks().empty());
  // Nothing was ready, so nothing is saved over the operator's file.
  dialog.reset();
  EXPECT_NE(test::LoadFileText(SettingsFilePath()).find(std::string("FILE=") + c.settingsFile), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFileTest,
    ::testing::Values(BadFileCase{"Missing", "missing.kvx", nullptr, false, "@ >>>: Load firmware file!\r\n"},
                      BadFileCase{"OtherProduct", "fw.kvx", "KD5310", false,
                                  "@ Check the file of firmware and hardname matching!\r\n"},
                      BadFileCase{"Damaged", "fw.kvx", "KD6415", true,
                                  "@ Check the file of firmware: it is damaged or cannot be unpacked!\r\n"}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.name); });

// The virtual scanner stays silent at identification, which ends the silent run with 104 and
// leaves the job's baud rate at 115200.
TEST_F(StartupTest, SilentRunWhoseDeviceDoesNotAnswerEndsWith104) {
  cfg.silentAt = "ident";
  WriteSettings("fw.kvx");
  Connect();
  Make();
  ASSERT_TRUE(Start("ZRVuzaradUZ -silent"));
  EXPECT_TRUE(window.IsClosed());
  EXPECT_EQ(silentExitCode.load(), 104);
  EXPECT_EQ(Job().settings.baudRate, 115200);
}

// A port that chatters counts as one that cannot be opened. That gives 102, the same code as no
// port at all, with that single line in the pane.
TEST_F(StartupTest, SilentRunOnAChatteringPortEndsWith102) {
  cfg.chatter = true;
  WriteSettings("fw.kvx");
  Connect();
  Make();
  ASSERT_TRUE(Start("ZRVuzaradUZ -silent"));
  EXPECT_TRUE(window.IsClosed());
  EXPECT_EQ(silentExitCode.load(), 102);
  EXPECT_EQ(Pane(), "Can not open the com port.\r\n");
}

// A scanner that is plugged in but cannot be upgraded in its USB mode is a
// scanner that is not there for a caller: the same code as none at all.
TEST_F(StartupTest, SilentRunOfAScannerInHidOrDataPipeModeEndsWith101) {
  // Both USB modes share the fixture, so the exit code is reset and a fresh window and dialog are
  // built for each pass.
  for (int mode : {sim::kUsbHid, sim::kUsbPipe}) {
    SCOPED_TRACE(mode);
    silentExitCode = 0;
    cfg.usbMode = mode;
    ASSERT_TRUE(PackageWriter().Block("appl", PatternBytes(100, 5)).Engine("KD6415").WriteTo(folder.File("fw.kvx")));
    WriteSettings("fw.kvx");
    Connect();
    HeadlessWindow own{MainDialogTemplate()};
    CZRVuzaradUZDlg run(own);
    own.SetEvents(&run);
    // OnInitDialog succeeds, and the refusal comes from the start-up checks, after
    // WaitForStartupChecks.
    ASSERT_TRUE(run.OnInitDialog("ZRVuzaradUZ -silent"));
    run.WaitForStartupChecks();
    EXPECT_TRUE(own.IsClosed());
    EXPECT_EQ(silentExitCode.load(), 101);
    EXPECT_FALSE(run.job().workerThread);
    EXPECT_FALSE(own.IsEnabled(ControlId::Flash));
    // The window is detached before `run` goes out of scope at the end of the pass. `run` is
    // destroyed before `own`, so this leaves the window no pointer to a dead dialog.
    own.SetEvents(nullptr);
  }
}

// A close that lands while the checks run must stop them from pressing Flash. The run ends with
// 210, no upgrade command and no blocks.
TEST_F(StartupTest, SilentRunClosedDuringItsStartUpChecksStartsNoJobAndFails) {
  ASSERT_TRUE(PackageWriter().Block("appl", PatternBytes(100, 5)).Engine("KD6415").WriteTo(folder.File("fw.kvx")));
  WriteSettings("fw.kvx");
  Connect();
  Make();
  // The operator closes the window while the checks probe the port; they
  // would press FLASH themselves once the file has been found to suit.
  const auto uiThread = std::this_thread::get_id();
  std::atomic<bool> closed{false};
  // The hook runs on every virtual sleep. It keeps the USB device list following the scanner, and
  // it asks for the close from the checks thread on the first sleep that happens there. exchange
  // makes sure it fires only once.
  clock.SetHook([&] {
    usb.Follow(*scanner);
    if (std::this_thread::get_id() != uiThread && !closed.exchange(true)) {
      EXPECT_TRUE(window.RequestClose());
    }
  });
  ASSERT_TRUE(Start("ZRVuzaradUZ -silent"));
  EXPECT_TRUE(closed.load());
  EXPECT_TRUE(window.IsClosed());
  // No worker exists, so the checks stopped before pressing Flash.
  EXPECT_FALSE(Job().workerThread);
  EXPECT_EQ(silentExitCode.load(), 210);
  for (const std::string& command : scanner->Commands()) EXPECT_NE(command, "~upGrade~");
  EXPECT_TRUE(scanner->Blocks().empty());
}

// A normal run. After the pane is emptied and Flash is disabled by hand, choosing the port again
// records it and repeats the search, identification and file check. That re-enables Flash and
// keeps the shortened file name.
TEST_F(StartupTest, PortChangeIdentifiesAndChecksAgain) {
  ASSERT_TRUE(test::SaveFileBytes(folder.File("fw.kvx"),
                                  PackageWriter().Block("appl", PatternBytes(100, 5)).Engine("KD6415").Build()));
  WriteSettings("fw.kvx");
  Connect();
  Make();
  ASSERT_TRUE(Start("ZRVuzaradUZ"));
  EXPECT_EQ(Pane(), kSearching + kFound + kReady);
  window.SetText(ControlId::LogPane, "");
  window.Enable(ControlId::Flash, false);
  window.Choose(ControlId::PortList, 0);
  EXPECT_EQ(Job().settings.port, kCom);
  EXPECT_EQ(Pane(), kSearching + kFound + kReady);
  EXPECT_TRUE(window.IsEnabled(ControlId::Flash));
  EXPECT_EQ(window.GetText(ControlId::FileField), "fw.kvx");
}

// Closing during a job asks first. A "no" leaves the job running and the keep-awake lock held. A
// "yes" stops the job, waits for the worker and releases the lock.
TEST_F(StartupTest, ClosingDuringAJobAsksThenStopsTheJobAndWaitsForItsWorker) {
  test::PrivateSystemBus bus;  // the machine is kept awake while the job runs
  ASSERT_TRUE(bus.Ok());
  ASSERT_TRUE(PackageWriter()
                  .Block("appl", PatternBytes(30000, 6))
                  .Engine("KD6415")
                  .Version("3.07.001")
                  .WriteTo(folder.File("fw.kvx")));
  WriteSettings("fw.kvx");
  Connect();
  Make();
  ASSERT_TRUE(Start("ZRVuzaradUZ"));
  ASSERT_TRUE(window.IsEnabled(ControlId::Flash));
  // The worker stops while it sends the block until it is asked to stop,
  // and then takes longer to end than STOP waits for it (a slow port).
  const auto uiThread = std::this_thread::get_id();
  std::atomic<bool> held{false};
  // On worker threads, the hook keeps the worker waiting while the upgrader is in the Sending
  // stage, polling every millisecond until userBreak is set. At that point a single 300 ms sleep
  // makes the worker end later than STOP waits.
  clock.SetHook([&] {
    usb.Follow(*scanner);
    if (std::this_thread::get_id() == uiThread) return;
    for (CkVEXUgd* up; (up = Job().upgrader.load()) != nullptr && up->stage.load() == Sending;) {
      if (up->userBreak.load()) {
        // exchange clears `held`, so the long sleep happens only once, on the first break after
        // the hold.
        if (held.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        break;
      }
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  window.Click(ControlId::Flash);
  // A real-time deadline, so a worker that never reaches Sending fails the test instead of hanging
  // it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!held) ASSERT_LT(std::chrono::steady_clock::now(), deadline);

  // The first close is answered "no".
  window.SetAnswer(false);
  EXPECT_FALSE(window.RequestClose());
  EXPECT_FALSE(window.IsClosed());
  EXPECT_EQ(window.Questions(), std::vector<std::string>{kStopAndExitQuestion});
  EXPECT_NE(WorkerExitCode(Job()), kWorkerDone);  // the job goes on
  EXPECT_EQ(bus.Record().size(), 1u);  // the lock is held

  // The second close is answered "yes". It closes even though the worker outlasts STOP's wait, and
  // the checks below show it still waited for the worker to finish.
  window.SetAnswer(true);
  EXPECT_TRUE(window.RequestClose());
  EXPECT_TRUE(window.IsClosed());
  EXPECT_EQ(window.Questions().size(), 2u);
  // Stopped, and no worker left that could still use the job or the window.
  EXPECT_FALSE(Job().workerThread);
  // A worker that STOP stopped waiting for would be kept as retired; none is left once the close
  // returns.
  EXPECT_TRUE(Job().retiredWorkers.empty());
  EXPECT_EQ(Job().timerId.load(), 0u);
  EXPECT_EQ(window.GetText(ControlId::Flash), "FLASH");
  EXPECT_NE(Pane().find("----- UPGRADE BREAK"), std::string::npos) << Pane();
  EXPECT_TRUE(window.IsEnabled(ControlId::Exit));
  // The lock record ends with a release once the job is over.
  EXPECT_TRUE(bus.WaitForRecord("release 1"));
}

TEST_F(DialogTest, CommandsDuringTheStartUpChecksWaitForThem) {
  // Hold the start-up thread at its first sleep.
  std::mutex m;
  std::condition_variable changed;
  bool held = false, release = false;
  const auto uiThread = std::this_thread::get_id();
  clock.SetHook([&] {
    if (std::this_thread::get_id() == uiThread) return;
    std::unique_lock<std::mutex> lock(m);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  Make();
  ASSERT_TRUE(dialog->OnInitDialog("ZRVuzaradUZ"));
  {
    std::unique_lock<std::mutex> lock(m);
    // Wait until the start-up thread is actually held before sending commands, with a real-time
    // limit so a hang fails the test.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
  }
  window.Choose(ControlId::PortList, 0);  // would identify at once on this thread
  window.Click(ControlId::Flash);   // would start a job beside the checks
  window.RunOnce();
  // Neither command acted while the checks held the job. The pane is still empty and no worker
  // exists.
  EXPECT_EQ(Pane(), "");
  EXPECT_FALSE(Job().workerThread);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  changed.notify_all();
  // The hook is removed so the checks' later sleeps no longer block.
  clock.SetHook(nullptr);
  dialog->WaitForStartupChecks();
  EXPECT_EQ(Pane(), kNotConnected);  // the start-up identification
  window.SetText(ControlId::LogPane, "");
  // The port change held back during the checks is replayed on the next pump. With no scanner it
  // shows the same "not connected" text again.
  window.RunOnce();  // the deferred port change runs now
  EXPECT_EQ(Pane(), kNotConnected);
  EXPECT_FALSE(Job().workerThread);  // FLASH pressed too early is not replayed
}

}  // namespace
}  // namespace tolvar
