// The readiness check: the decision table row by row, the options per
// product family, plain-file signatures, port probing, the chosen file and
// the saved product.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "window/main_dialog_template.h"
#include "dialog/readiness.h"
#include "job/upgrade_job.h"
#include "job/upgrade_worker.h"
#include "package/package.h"
#include "support/package_writer.h"
#include "support/process_state.h"
#include "support/pty.h"
#include "support/scripted_device.h"
#include "support/temp_files.h"
#include "window/headless_window.h"

namespace tolvar {
namespace {

using test::PackageWriter;
using test::PatternBytes;

constexpr int kCom = 4;

const std::string kFound = "connected with device.\r\n";
const std::string kNotFound =
    "Fail connected with device!Check interface(COM# or USB),first!\r\n\r\nAnd check as below(@ front):\r\n";
const std::string kBulkLine = "@ Check:\"Bulk to serial\"?(if device plug in USB)\r\n";
const std::string kChooseProgram = "@ Select:<<Application>>* or <<Kernel>>?\r\n";
const std::string kLoadFile = "@ >>>: Load firmware file!\r\n";
const std::string kPackageMismatch = "@ Check the file of firmware and hardname matching!\r\n";
const std::string kPlainMismatch = "@ Check between firmware'file and hardname!\r\n";
const std::string kReady = "\r\n Click the <<FLASH>> button to start the upgrade process.\r\n";
const std::string kConnectLater = "\r\n   When show 'Probing...',connected with PC!";
const std::string kDamaged = "@ Check the file of firmware: it is damaged or cannot be unpacked!\r\n";

// Builds a file of `total` bytes from PatternBytes and overwrites its first four bytes with
// `word`, least significant byte first, so a little-endian read of the leading word gives `word`
// back; e.g. 0x12345678 is written as 78 56 34 12. `total` must be at least 4, or the writes go
// past the end of the vector.
std::vector<uint8_t> WordBytes(uint32_t word, size_t total = 64) {
  std::vector<uint8_t> bytes = PatternBytes(total, word);
  // Byte i takes bits 8i to 8i+7 of the word; the cast to uint8_t drops the higher bits.
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(word >> (8 * i));
  return bytes;
}

constexpr uint32_t kKxec = 0x4345584B;  // "KXEC" in file order
constexpr uint32_t kGzip = 0x00088B1F;  // 1F 8B 08 00

// One upgrade job wired to a headless window built from the main dialog template, with a virtual
// clock set as the process clock and a serial-port map that lists no ports. Each test starts from
// this state and calls the readiness functions directly.
class ReadinessTest : public ::testing::Test {
 protected:
  // The defaults every case starts from; DecisionTest and the probe tests overwrite the port per
  // case.
  void SetUp() override {
    job.window = &window;
    job.settings.port = kCom;
    job.settings.baudRate = 115200;
  }
  // FinishWorkers runs while the job and window members still exist, since a silent run
  // (SilentRunStartsTheUpgradeWhenReady) starts a worker thread on this job.
  void TearDown() override { FinishWorkers(job); }

  // Clears the whole fixed buffer before copying at most size-1 characters. The last byte
  // therefore stays zero, and a longer name is cut short but still terminated; std::string::copy
  // writes no terminator of its own.
  void SetName(const std::string& name) {
    std::memset(job.settings.hardwareName, 0, sizeof job.settings.hardwareName);
    name.copy(job.settings.hardwareName, sizeof job.settings.hardwareName - 1);
  }
  // Same rule as SetName for the firmware path buffer: zeroed first, copy limited to size-1.
  void SetFile(const std::string& path) {
    std::memset(job.settings.firmwareFile, 0, sizeof job.settings.firmwareFile);
    path.copy(job.settings.firmwareFile, sizeof job.settings.firmwareFile - 1);
  }
  // Writes a file into the program's folder and chooses it by its full path.
  void Choose(const std::string& name, const std::vector<uint8_t>& bytes) {
    // A failing ASSERT in this void helper returns only from Choose; the calling test goes on with
    // whatever file was chosen before.
    ASSERT_TRUE(test::SaveFileBytes(folder.File(name), bytes));
    SetFile(folder.File(name));
  }
  // Always writes "firmware.kvx", which is why ChosenFileGivesTheBlockCount expects exactly that
  // path in the file field.
  void ChoosePackage(const PackageWriter& writer) { Choose("firmware.kvx", writer.Build()); }

  // The whole log pane text; the decision cases compare it exactly, CR LF endings included.
  std::string Pane() { return window.GetText(ControlId::LogPane); }
  bool FlashEnabled() { return window.IsEnabled(ControlId::Flash); }

  test::SavedProcessValues saved;
  test::SerialCommMapFile noPorts{""};  // no COM number leads to a real node
  // `clock` is declared before `useClock`, so it is built first and destroyed last, and it
  // outlives the scope that installs it as the process clock.
  VirtualClock clock{0};
  ScopedProcessClock useClock{clock};
  test::ProgramFolder folder;
  HeadlessWindow window{MainDialogTemplate()};
  UpgradeJob job;
};

// Selects how DecisionTest prepares the chosen file before CheckReadiness runs: a package (sound,
// bad CRC, or without blocks), a plain file led by a signature word, a missing file, or an
// existing file named by two characters.
enum class Kind { Package, DamagedPackage, EmptyPackage, Plain, Missing, TwoCharacters };

// One row of the readiness decision table. Its inputs are the saved name, whether the device was
// identified, the port, and the file. Its expected outputs are the exact pane text, the FLASH
// state, fileMismatch, and the visibility of the program radios and the bulk-to-serial box.
struct DecisionCase {
  const char* name;
  const char* hardwareName;
  int identified;
  int port;
  Kind kind;
  const char* engine;  // package
  uint32_t word;       // plain
  std::string pane;
  bool flash;
  int fileMismatch;
  int radiosVisible;  // -1: not looked at
  int bulkVisible;    // -1: not looked at
};
// Names the case in test listings.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class DecisionTest : public ReadinessTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, GuidanceFlashAndMismatch) {
  const DecisionCase& c = GetParam();
  SetName(c.hardwareName);
  job.deviceIdentified = c.identified;
  job.settings.port = c.port;
  // All three optional controls are hidden first, so any that is visible afterwards was shown by
  // CheckReadiness itself.
  window.Show(ControlId::BulkToSerial, false);
  window.Show(ControlId::ApplicationRadio, false);
  window.Show(ControlId::KernelRadio, false);
  switch (c.kind) {
    case Kind::Package:
      ChoosePackage(PackageWriter().Block("appl", PatternBytes(900, 1)).Engine(c.engine).Version("3.07.001"));
      break;
    case Kind::DamagedPackage:
      ChoosePackage(PackageWriter().Block("appl", PatternBytes(900, 1)).Engine(c.engine).Crc(0x12345678));
      break;
    case Kind::EmptyPackage:  // a sound trailer that lists no block
      ChoosePackage(PackageWriter().Gap(PatternBytes(900, 1)).Engine(c.engine));
      break;
    case Kind::Plain:
      Choose("plain.bin", WordBytes(c.word));
      break;
    case Kind::Missing:
      SetFile(folder.File("not-there.bin"));
      break;
    case Kind::TwoCharacters:
      // A file that exists, chosen by a name too short to be a path.
      ASSERT_TRUE(test::SaveFileBytes(folder.File("ab"), WordBytes(0xEA000016)));
      SetFile("ab");
      break;
  }
  // FLASH is enabled beforehand, so a row expecting it off proves that the check disabled it.
  window.Enable(ControlId::Flash, true);

  CheckReadiness(job);
  if (c.kind == Kind::EmptyPackage) {
    EXPECT_EQ(job.packageResult, 1);  // sound, yet nothing to send
  }

  EXPECT_EQ(Pane(), c.pane);
  EXPECT_EQ(FlashEnabled(), c.flash);
  EXPECT_EQ(job.fileMismatch, c.fileMismatch);
  // In every row settingsChanged equals 1 exactly when the check ends with FLASH enabled, and 0
  // otherwise.
  EXPECT_EQ(job.settingsChanged, c.flash ? 1 : 0);
  if (c.radiosVisible >= 0) {
    EXPECT_EQ(window.IsVisible(ControlId::ApplicationRadio), c.radiosVisible == 1);
    EXPECT_EQ(window.IsVisible(ControlId::KernelRadio), c.radiosVisible == 1);
  }
  if (c.bulkVisible >= 0) {
    EXPECT_EQ(window.IsVisible(ControlId::BulkToSerial), c.bulkVisible == 1);
  }
  // The device information shows only for an identified device; the product
  // list never shows.
  EXPECT_EQ(window.IsVisible(ControlId::DeviceInfo), c.identified == 1);
  EXPECT_EQ(window.IsVisible(ControlId::DeviceInfoLabel), c.identified == 1);
  EXPECT_FALSE(window.IsVisible(ControlId::ProductList));
  EXPECT_FALSE(window.IsVisible(ControlId::ProductLabel));
  // Nothing was started outside a silent run.
  EXPECT_FALSE(job.workerThread);
}

// The rows show how a package's engine is matched against the saved name. "KD6415" is ready with
// engine "KD6415 rev.B" but mismatches when the name is "KD6415X", and an empty name accepts any
// package. Kh630KxecWarnsYetEnables rests on CheckPlainFirmware returning 1 for that pair: the
// pane carries both the mismatch line and the ready line, and fileMismatch is 1 while FLASH is on.
// Unidentified rows still enable FLASH and end with kConnectLater. The bulk-to-serial line appears
// only for the KD6452 row on a COM port, not on port 0.
INSTANTIATE_TEST_SUITE_P(
    Table, DecisionTest,
    ::testing::Values(
        DecisionCase{"PackageForTheProduct", "KD6415", 1, kCom, Kind::Package, "KD6415 rev.B", 0, kFound + kReady,
                     true, 0, 0, 0},
        DecisionCase{"PackageNameLongerThanEngine", "KD6415X", 1, kCom, Kind::Package, "KD6415", 0,
                     kFound + kPackageMismatch, false, 1, 0, 0},
        DecisionCase{"PackageForAnotherProduct", "KD5310", 1, kCom, Kind::Package, "KD6415", 0,
                     kFound + kPackageMismatch, false, 1, 0, 0},
        DecisionCase{"EmptyNameTakesAnyPackage", "", 1, kCom, Kind::Package, "KD6415", 0, kFound + kReady, true, 0,
                     0, 0},
        // The empty name matched the (cleared) engine, which cleared fileMismatch
        // before the signature check refused the file.
        DecisionCase{"EmptyNameRefusesPlainFiles", "", 1, kCom, Kind::Plain, "", 0xEA000016,
                     kFound + kPlainMismatch, false, 0, 0, 0},
        DecisionCase{"Kd5310PlainFits", "KD5310", 1, kCom, Kind::Plain, "", 0xEA000016, kFound + kReady, true, 0, 0,
                     0},
        DecisionCase{"Kd5310PlainDoesNotFit", "KD5310", 1, kCom, Kind::Plain, "", 0xEA000029,
                     kFound + kPlainMismatch, false, 1, 0, 0},
        DecisionCase{"Kh630KxecWarnsYetEnables", "KH630", 1, kCom, Kind::Plain, "", kKxec,
                     kFound + kChooseProgram + kPlainMismatch + kReady, true, 1, 1, 0},
        DecisionCase{"Kd6452Gzip", "KD6452", 1, kCom, Kind::Plain, "", kGzip, kFound + kReady, true, 0, 0, 0},
        DecisionCase{"Kd6415PlainShowsTheProgramChoice", "KD6415", 1, kCom, Kind::Plain, "", 0xEA000019,
                     kFound + kChooseProgram + kReady, true, 0, 1, 0},
        DecisionCase{"PathOfTwoCharacters", "KD5310", 1, kCom, Kind::TwoCharacters, "", 0, kFound + kLoadFile,
                     false, 1, 0, 0},
        DecisionCase{"MissingFile", "KD5310", 1, kCom, Kind::Missing, "", 0, kFound + kLoadFile, false, 1, 0, 0},
        DecisionCase{"DamagedPackageIsNeverReady", "KD6415", 1, kCom, Kind::DamagedPackage, "KD6415", 0,
                     kFound + kDamaged, false, 1, 0, 0},
        DecisionCase{"PackageWithoutBlocksIsNeverReady", "KD6415", 1, kCom, Kind::EmptyPackage, "KD6415", 0,
                     kFound + kDamaged, false, 1, 0, 0},
        DecisionCase{"UnidentifiedFamily2OnComAsksForBulkToSerial", "KD6452", 0, kCom, Kind::Package, "KD6452", 0,
                     kNotFound + kBulkLine + kReady + kConnectLater, true, 0, 0, 1},
        DecisionCase{"UnidentifiedFamily2OnThePipe", "KD6452", 0, 0, Kind::Package, "KD6452", 0,
                     kNotFound + kReady + kConnectLater, true, 0, 0, 0},
        DecisionCase{"UnidentifiedFamily3OnComPlain", "KD6415", 0, kCom, Kind::Plain, "", kKxec,
                     kNotFound + kChooseProgram + kReady + kConnectLater, true, 0, 1, 0},
        DecisionCase{"UnidentifiedFamily0", "KD5310", 0, kCom, Kind::Plain, "", 0xEA000041,
                     kNotFound + kReady + kConnectLater, true, 0, 0, 0}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

// The trailer is prefilled with a nonzero size and magic so that clearing them can be seen. A
// missing file empties the chosen path, the trailer entries, the magic and the block count.
TEST_F(ReadinessTest, MissingFileClearsTheNameAndTheTrailer) {
  SetName("KD5310");
  job.trailer.entries[0].size = 77;
  std::memcpy(job.trailer.magic, "kVEX", 4);
  SetFile(folder.File("not-there.bin"));
  CheckReadiness(job);
  EXPECT_STREQ(job.settings.firmwareFile, "");
  EXPECT_EQ(job.trailer.entries[0].size, 0);
  EXPECT_EQ(std::memcmp(job.trailer.magic, "\0\0\0\0", 4), 0);
  EXPECT_EQ(job.blockCount, 0);
}

// Blocks are written as kern, appl, boot, yet entry 0 afterwards is "boot", so LoadChosenFile does
// not keep the file's block order.
TEST_F(ReadinessTest, ChosenFileGivesTheBlockCount) {
  ChoosePackage(PackageWriter()
                    .Block("kern", PatternBytes(100, 2))
                    .Block("appl", PatternBytes(200, 3))
                    .Block("boot", PatternBytes(50, 4))
                    .Engine("KD6415"));
  LoadChosenFile(job);
  EXPECT_EQ(job.blockCount, 3);
  EXPECT_EQ(window.GetText(ControlId::FileField), folder.File("firmware.kvx"));
  EXPECT_EQ(std::string(job.trailer.entries[0].name), "boot");  // the boot block comes first

  // A plain file is one block: the whole file; no engine, no second entry.
  Choose("plain.bin", WordBytes(kKxec, 5000));
  // A stale second entry is planted so the test can see that loading a plain file zeroes it.
  job.trailer.entries[1].size = 9;
  LoadChosenFile(job);
  EXPECT_EQ(job.blockCount, 1);
  // 5000 is the length given to WordBytes: the single entry spans the whole plain file.
  EXPECT_EQ(job.trailer.entries[0].size, 5000);
  EXPECT_EQ(job.trailer.entries[1].size, 0);
  EXPECT_EQ(job.trailer.engine[0], '\0');
}

// The bare name is looked up in the program folder for the check, but the setting keeps the bare
// name as typed.
TEST_F(ReadinessTest, BareNameMeansTheProgramFolder) {
  SetName("KD6415");
  job.deviceIdentified = 1;
  ASSERT_TRUE(test::SaveFileBytes(folder.File("fw.kvx"),
                                  PackageWriter().Block("appl", PatternBytes(300, 5)).Engine("KD6415").Build()));
  SetFile("fw.kvx");
  CheckReadiness(job);
  EXPECT_EQ(Pane(), kFound + kReady);
  EXPECT_TRUE(FlashEnabled());
  EXPECT_STREQ(job.settings.firmwareFile, "fw.kvx");
}

// With silent set and a ready package, CheckReadiness itself starts the worker and the monitor
// timer, and it disables the inputs.
TEST_F(ReadinessTest, SilentRunStartsTheUpgradeWhenReady) {
  job.silent = 1;
  SetName("KD6415");
  job.deviceIdentified = 1;
  ChoosePackage(PackageWriter().Block("appl", PatternBytes(300, 6)).Engine("KD6415"));
  CheckReadiness(job);
  EXPECT_TRUE(job.workerThread);
  EXPECT_TRUE(window.TimerRunning(kMonitorTimerId));
  EXPECT_FALSE(window.IsEnabled(ControlId::PortList));  // the inputs are given up to the job
  EXPECT_FALSE(window.IsEnabled(ControlId::Exit));
}

// Crc(1) gives the package a wrong checksum: even in a silent run nothing starts, no timer runs,
// and FLASH ends disabled.
TEST_F(ReadinessTest, SilentRunNeverStartsADamagedPackage) {
  job.silent = 1;
  SetName("KD6415");
  job.deviceIdentified = 1;
  ChoosePackage(PackageWriter().Block("appl", PatternBytes(300, 6)).Engine("KD6415").Crc(1));
  CheckReadiness(job);
  EXPECT_FALSE(job.workerThread);
  EXPECT_FALSE(window.TimerRunning(kMonitorTimerId));
  EXPECT_FALSE(FlashEnabled());
}

// `result` is what CheckPlainFirmware returns: 0 when the word fits the name, -1 when it does not
// fit or the file cannot be read, and 1 in the one listed case, KH630 with the KXEC word.
struct SignatureCase {
  const char* hardwareName;
  uint32_t word;
  int result;
};

TEST(CheckPlainFirmware, SignaturesPerHardwareName) {
  test::ScratchFolder folder;
  const SignatureCase cases[] = {
      {"KD5310", 0xEA000041, 0},  {"KD5310", 0xEA000027, 0},  {"KD5310", 0xEA000016, 0},
      {"KD5310", 0xEA000029, -1}, {"KD5310 v2", 0xEA000016, 0},  // compared on the listed name's length
      {"KD531", 0xEA000016, -1},  {"KD5342", 0xEA00002A, 0},  {"KD5342", 0xEA000029, 0},
      {"KD5342", 0xEA000016, 0},  {"KD5342", 0xEA000041, -1}, {"KD5357", 0xEA000029, 0},
      {"KD5374", 0xEA000016, 0},  {"KD5389", 0xEA000029, 0},  {"KD5389", 0xEA00002A, -1},
      {"KD5368", 0xEA00002D, 0},  {"KD5368", 0xEA000016, 0},  {"KD5368", 0xEA000029, -1},
      {"KD7304", 0xFF800060, 0},  {"KD7304", 0xEA000016, -1}, {"KD6452", kGzip, 0},
      {"KD6471", kGzip, 0},       {"KD6471", kKxec, -1},      {"KD6403", kKxec, 0},
      {"KH610", 0xEA000019, 0},   {"KD6452(oCore)", kKxec, 0}, {"KD6452(oCore)", kGzip, 0},
      {"KD6415", 0xEA000041, 0},  {"KD6447", kKxec, 0},       {"KD6426", 0xEA000019, 0},
      {"KH47", kKxec, 0},         {"KH47", 0xEA000016, -1},   {"KH630", kKxec, 1},
      {"KH630", 0x00030101, 0},   {"KH630", 0xEA000019, -1},  {"", kKxec, -1},
      {"", 0xEA000016, -1},
  };
  for (const SignatureCase& c : cases) {
    // Every row rewrites the same file, so each check reads only that row's bytes.
    std::string path = folder.File("plain.bin");
    ASSERT_TRUE(test::SaveFileBytes(path, WordBytes(c.word)));
    // The message prints the name and the word in hex, so a failing row can be found in the table.
    EXPECT_EQ(CheckPlainFirmware(path, c.hardwareName), c.result) << c.hardwareName << " " << std::hex << c.word;
  }
}

// A missing, truncated or empty file is refused with -1, the same value as a signature that does
// not fit.
TEST(CheckPlainFirmware, UnreadableOrShortFiles) {
  test::ScratchFolder folder;
  EXPECT_EQ(CheckPlainFirmware(folder.File("missing"), "KD6452"), -1);
  // Two bytes of a gzip mark: the missing bytes read as zero, 0x00008B1F fits nothing.
  ASSERT_TRUE(test::SaveFileBytes(folder.File("short"), {0x1F, 0x8B}));
  EXPECT_EQ(CheckPlainFirmware(folder.File("short"), "KD6452"), -1);
  ASSERT_TRUE(test::SaveFileBytes(folder.File("empty"), {}));
  EXPECT_EQ(CheckPlainFirmware(folder.File("empty"), "KD5310"), -1);
}

// COM4 to COM6, the ports the tests list; the ones in `answering` say '!' to
// '?'.
class ProbePorts {
 public:
  // The scripted device serves ports 4 to 6. It replies '!' only when a single-byte write of '?'
  // arrives on a port in `answering`; every other write goes unanswered. The lambda holds its own
  // copy of the set, so the handler does not depend on the constructor's argument.
  explicit ProbePorts(std::set<int> answering) {
    device_.OnWrite([answering](test::ScriptedDevice& d, const test::ScriptedDevice::Write& w) {
      if (answering.contains(w.port) && w.bytes == test::Bytes{'?'}) d.Send({'!'});
    });
  }
  // Port and rate of every open.
  std::vector<std::pair<int, int>> Opens() const {
    // Every open is kept in order, so the tests can check both which ports were probed, and in
    // what order, and the baud rate used.
    std::vector<std::pair<int, int>> opens;
    for (const auto& o : device_.Opens()) opens.push_back({o.port, o.baud});
    return opens;
  }

 private:
  // These ports match the COM4 to COM6 entries that ProbeListedPortsTest adds to the port list.
  test::ScriptedDevice device_{{4, 5, 6}};
};

class ProbeListedPortsTest : public ReadinessTest {
 protected:
  // Entries are added in order, so list index i stands for COM(4+i); the selection checks below
  // rely on this.
  void SetUp() override {
    ReadinessTest::SetUp();
    for (const char* name : {"COM4", "COM5", "COM6"}) window.AddListEntry(ControlId::PortList, name);
  }
};

// Probing runs down the list: COM4 stays silent and COM5 answers. The port becomes 5 at list index
// 1, even though 6 was proposed.
TEST_F(ProbeListedPortsTest, FirstAnsweringPortIsChosen) {
  ProbePorts ports({5});
  job.settings.port = 6;  // what discovery proposed
  ProbeListedPorts(job);
  EXPECT_EQ(job.settings.port, 5);
  EXPECT_EQ(window.ListSelection(ControlId::PortList), 1);
  // COM6 is never probed once COM5 answered; every probe is at 115200.
  EXPECT_EQ(ports.Opens(), (std::vector<std::pair<int, int>>{{4, 115200}, {5, 115200}}));
}

// With no answer, all three ports are opened and the proposed port 6 is selected again, at list
// index 2.
TEST_F(ProbeListedPortsTest, NoAnswerSelectsTheProposedPortAgain) {
  ProbePorts ports({});
  job.settings.port = 6;
  ProbeListedPorts(job);
  EXPECT_EQ(job.settings.port, 6);
  EXPECT_EQ(window.ListSelection(ControlId::PortList), 2);
  EXPECT_EQ(ports.Opens().size(), 3u);
}

// Port 9 has no list entry, so after no answer the first entry is taken: port 4 at index 0.
TEST_F(ProbeListedPortsTest, NoAnswerAndAnUnlistedProposalFallsBackToTheFirstEntry) {
  ProbePorts ports({});
  job.settings.port = 9;
  ProbeListedPorts(job);
  EXPECT_EQ(job.settings.port, 4);
  EXPECT_EQ(window.ListSelection(ControlId::PortList), 0);
}

// The added entry lands at index 1, after the list's existing entry 0. The saved "KD5342" is
// matched against the name derived from each entry rather than the entry text, so it selects
// "KB5342 engine". The loader family follows the product that is selected.
TEST_F(ReadinessTest, SavedProductIsSelectedByItsDerivedName) {
  window.AddListEntry(ControlId::ProductList, "KB5342 engine");
  SetName("KD5342");
  SelectSavedProduct(job);
  EXPECT_EQ(window.ListSelection(ControlId::ProductList), 1);
  EXPECT_EQ(job.loaderFamily, LoaderFamily::ClassicKD53xx);

  // No saved name: entry 0, whose text names no model, leaves it empty.
  SetName("");
  SelectSavedProduct(job);
  EXPECT_EQ(window.ListSelection(ControlId::ProductList), 0);
  EXPECT_STREQ(job.settings.hardwareName, "");
  EXPECT_EQ(job.loaderFamily, LoaderFamily::ClassicKD5310);

  // A name that no entry derives keeps its selection and gives its family.
  window.SelectListEntry(ControlId::ProductList, 1);
  SetName("KD6415");
  SelectSavedProduct(job);
  EXPECT_EQ(window.ListSelection(ControlId::ProductList), 1);
  EXPECT_EQ(job.loaderFamily, LoaderFamily::TextCommand);
}

}  // namespace
}  // namespace tolvar
