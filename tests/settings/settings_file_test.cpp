/*
 * Tests the settings file reader and writer: loading a SettingsRecord from a path, saving over
 * existing INI text while other sections and lines stay as they were, the hex and folded forms of
 * long or awkward values, round trips through the in-memory text functions, and file-system
 * failures during a save. The fixture gives each test a scratch folder with the settings path
 * inside it, plus helpers that write, read and list that folder byte for byte. Records are built
 * with Record, so every byte starts at zero. Texts are read back with strnlen, so a value that
 * fills its whole field still compares correctly.
 */
#include "settings/settings_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "line_lengths.h"
#include "platform/program_folder.h"
#include "settings/ini_text.h"
#include "support/temp_files.h"

namespace tolvar {
namespace {

// Zeroes the whole record before setting fields, so the bytes past each text are zero and
// whole-record memcmp comparisons are meaningful.
SettingsRecord Record(int baudRate, int mirror, const std::string& name, const std::string& file) {
  SettingsRecord r;
  std::memset(&r, 0, sizeof r);
  r.baudRate = baudRate;
  r.mirror = mirror;
  // A text as long as the field or longer is cut to the field size and then has no terminating
  // NUL; Name and File below allow for that.
  std::memcpy(r.hardwareName, name.data(), std::min(name.size(), sizeof r.hardwareName));
  std::memcpy(r.firmwareFile, file.data(), std::min(file.size(), sizeof r.firmwareFile));
  return r;
}

std::string Name(const SettingsRecord& r) {
  // Reads at most the field size, so a field with no NUL yields all its bytes instead of running
  // past the array.
  return std::string(r.hardwareName, strnlen(r.hardwareName, sizeof r.hardwareName));
}
std::string File(const SettingsRecord& r) {
  return std::string(r.firmwareFile, strnlen(r.firmwareFile, sizeof r.firmwareFile));
}

class SettingsFileTest : public ::testing::Test {
 protected:
  // With an empty dir_, path_ would become "/" followed by the file name, so every test would
  // write outside the scratch folder.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  // A test may leave the folder read-only.
  void TearDown() override { chmod(dir_.c_str(), 0700); }

  void Write(const std::string& text) const {
    // Binary mode keeps CR LF pairs exact, and truncation leaves no tail of an earlier, longer
    // text.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    // Returns every byte, CRs and NULs included, so tests can compare the file against exact
    // strings.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::set<std::string> FolderEntries() const {
    // Tests compare this set with the expected names to show that a failed or finished save leaves
    // no other file in the folder.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
  SettingsRecord Load() const {
    // Starts from an all-zero record, so a field the file does not set reads back as 0 or empty; a
    // load that does not report kSettingsDone fails the test but still returns the record.
    SettingsRecord r = Record(0, 0, "", "");
    EXPECT_EQ(LoadSettingsFrom(path_, r), kSettingsDone);
    return r;
  }

  // Members initialise in declaration order: dir_ needs folder_ already made and path_ needs dir_,
  // so these three lines must keep this order.
  test::ScratchFolder folder_;
  std::string dir_ = folder_.path();
  std::string path_ = dir_ + "/" + kSettingsFileName;
};

TEST_F(SettingsFileTest, FileLivesInTheSettingsFolder) {
  SetProgramFolderOverride(dir_);
  EXPECT_EQ(SettingsFilePath(), dir_ + "/TolvarMobileScannerFirmware_CFG.ini");
  SettingsRecord missing = Record(1, 2, "x", "y");
  // No file exists in the overridden folder yet, so the first load reports kSettingsFileError.
  EXPECT_EQ(LoadSettings(missing), kSettingsFileError);
  EXPECT_EQ(SaveSettings(Record(9600, 0, "KH47", "/fw/kh47.bin")), kSettingsDone);
  SettingsRecord loaded = Record(0, 0, "", "");
  EXPECT_EQ(LoadSettings(loaded), kSettingsDone);
  // Sets the override back to empty before the checks, so no later test runs with it.
  SetProgramFolderOverride("");
  EXPECT_EQ(loaded.baudRate, 9600);
  EXPECT_EQ(Name(loaded), "KH47");
  EXPECT_EQ(File(loaded), "/fw/kh47.bin");
}

TEST_F(SettingsFileTest, MissingFileLeavesTheRecordUnchanged) {
  SettingsRecord r = Record(57600, 1, "KD5310", "/fw.bin");
  // port is set as well, so the byte comparison also covers a field the file never holds.
  r.port = 7;
  SettingsRecord before = r;
  EXPECT_EQ(LoadSettingsFrom(path_, r), kSettingsFileError);
  // A failed load must leave every byte of the record as it was.
  EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
}

TEST_F(SettingsFileTest, WrittenFromScratch) {
  SettingsRecord r = Record(115200, 1, "KD6415", "/home/op/fw/KD6415_v2.bin");
  r.port = 3;  // not stored
  ASSERT_EQ(SaveSettingsTo(path_, r), kSettingsDone);
  // Keys come out in the fixed order Baudrate, Mirror, HARDNAME, FILE, and each line ends with CR
  // LF.
  EXPECT_EQ(Read(),
            "[LAST_DEVICE]\r\nBaudrate=115200\r\nMirror=1\r\nHARDNAME=KD6415\r\n"
            "FILE=/home/op/fw/KD6415_v2.bin\r\n");

  // The file is removed, so the second save writes from nothing instead of merging into the first
  // text.
  ASSERT_EQ(std::remove(path_.c_str()), 0);
  // A negative rate is written as a signed number and an empty name as an empty value. The path
  // holds backslashes, so it goes out in the hex form: each byte as two lowercase hex digits,
  // separated by commas.
  ASSERT_EQ(SaveSettingsTo(path_, Record(-5, 0, "", "C:\\fw\\a.bin")), kSettingsDone);
  EXPECT_EQ(Read(),
            "[LAST_DEVICE]\r\nBaudrate=-5\r\nMirror=0\r\nHARDNAME=\r\n"
            "FILE=hex:43,3a,5c,66,77,5c,61,2e,62,69,6e\r\n");
}

TEST_F(SettingsFileTest, TwoLineFileGainsTheOtherKeysInOrder) {
  // Only the rate is stored. The load leaves the other fields at the zeros Load started with, and
  // the save adds the three missing keys after Baudrate in the fixed order.
  Write("[LAST_DEVICE]\r\nBaudrate=57600\r\n");
  SettingsRecord r = Load();
  EXPECT_EQ(r.baudRate, 57600);
  EXPECT_EQ(r.mirror, 0);
  EXPECT_EQ(Name(r), "");
  EXPECT_EQ(File(r), "");
  std::strcpy(r.hardwareName, "KD5310");
  std::strcpy(r.firmwareFile, "/fw/a.bin");
  ASSERT_EQ(SaveSettingsTo(path_, r), kSettingsDone);
  EXPECT_EQ(Read(),
            "[LAST_DEVICE]\r\nBaudrate=57600\r\nMirror=0\r\nHARDNAME=KD5310\r\nFILE=/fw/a.bin\r\n");
}

TEST_F(SettingsFileTest, HowKeysAndValuesAreRead) {
  // Read from the table: a leading + is accepted, but a trailing comma makes 57600 fail while 1,2
  // still gives 1. An odd number of hex digits leaves the name empty. 99 name characters load but
  // 100 do not, and a rejected overlong name does not stop a later key from being read.
  struct Case {
    std::string lines;  // inside section LAST_DEVICE
    int baudRate;
    std::string name;
  } cases[] = {
      {"Baudrate=57600\r\n", 57600, ""},
      {"baudrate=57600\r\n", 0, ""},   // keys are case-sensitive
      {"Baudrate =57600\r\n", 0, ""},  // a blank hides the key
      {"Baudrate= 57600\r\n", 0, ""},  // ... or makes the number malformed
      {"Baudrate=+57600\r\n", 57600, ""},
      {"Baudrate=-5\r\n", -5, ""},
      {"Baudrate=57600,\r\n", 0, ""},
      {"Baudrate=5x\r\n", 0, ""},
      {"Baudrate=1,2\r\n", 1, ""},
      {"HARDNAME=hex:4b,44\r\n", 0, "KD"},
      {"HARDNAME=hex:4b4\r\n", 0, ""},
      {"HARDNAME=hardname\r\nhardname=x\r\n", 0, "hardname"},
      {"HARDNAME=" + std::string(99, 'N') + "\r\n", 0, std::string(99, 'N')},
      {"HARDNAME=" + std::string(100, 'N') + "\r\n", 0, ""},
      {"HARDNAME=" + std::string(150, 'N') + "\r\nBaudrate=7\r\n", 7, ""},
      // Lines end with CR LF: after a bare LF only the section's first key counts.
      {"Baudrate=9600\nHARDNAME=KD\n", 9600, ""},
  };
  for (const Case& c : cases) {
    // Every case follows an [OTHER] section that holds the same keys, so a value taken from the
    // wrong section would show up as 1 or "other"; the file is rewritten and loaded fresh for each
    // case.
    Write("[OTHER]\r\nBaudrate=1\r\nHARDNAME=other\r\n[LAST_DEVICE]\r\n" + c.lines);
    SettingsRecord r = Load();
    EXPECT_EQ(r.baudRate, c.baudRate) << c.lines;
    EXPECT_EQ(Name(r), c.name) << c.lines;
  }
}

TEST_F(SettingsFileTest, LoadReplacesAStoredTextWhole) {
  Write("[LAST_DEVICE]\r\nHARDNAME=KH47\r\nFILE=/b\r\n");
  // The record already holds a longer name and path than the file does, so a partial overwrite
  // would leave old characters behind.
  SettingsRecord r = Record(0, 0, "KD6452(oCore)", "/a/much/longer/path.bin");
  ASSERT_EQ(LoadSettingsFrom(path_, r), kSettingsDone);
  EXPECT_EQ(Name(r), "KH47");
  EXPECT_EQ(File(r), "/b");
  // Index 5 lies past the new terminator at index 4 and reads zero, so the old name was cleared in
  // full and not just overwritten up to the new text's end.
  EXPECT_EQ(r.hardwareName[5], '\0');
}

TEST_F(SettingsFileTest, FoldedFileValueReadsAsOne) {
  // A backslash at the end of a line joins the next line to the value. The backslash and the CR LF
  // are both dropped, and the key after the folded value is still read.
  Write("[LAST_DEVICE]\r\nFILE=/very/long\\\r\n/folded\\\r\n/path.bin\r\nMirror=3\r\n");
  SettingsRecord r = Load();
  EXPECT_EQ(File(r), "/very/long/folded/path.bin");
  EXPECT_EQ(r.mirror, 3);
}

TEST_F(SettingsFileTest, LongHexPathIsFoldedAndReadsBack) {
  std::string path = "C:\\";
  while (path.size() < 300) path += "firmware\\";
  // Cut to exactly 300 characters, so the hex form has 4 + 300 * 2 + 299 commas = 903 characters.
  path.resize(300);
  ASSERT_EQ(SaveSettingsTo(path_, Record(9600, 0, "KD5310", path)), kSettingsDone);
  std::string text = Read();
  // Matching the CR LF before FILE makes sure the key starts a line; substr(at + 2) then skips
  // that CR LF.
  size_t at = text.find("\r\nFILE=hex:43,3a,5c,");
  ASSERT_NE(at, std::string::npos);
  // The first line counts 5 for "FILE=", 120 value characters and a backslash. The remaining 783
  // characters make six full lines of 125 plus a backslash, and a last line of 33 with no
  // backslash.
  std::string fileLines = text.substr(at + 2);
  // 903 value characters: 120 on the key's line, then 125 a line.
  EXPECT_EQ(LineLengths(fileLines),
            (std::vector<size_t>{5 + 120 + 1, 126, 126, 126, 126, 126, 126, 33}));
  // Loading undoes both the folding and the hex form and gives back the original 300 characters.
  EXPECT_EQ(File(Load()), path);
}

TEST_F(SettingsFileTest, EmptyNameKeepsTheNameInTheFile) {
  Write("[LAST_DEVICE]\r\nBaudrate=9600\r\nMirror=0\r\nHARDNAME=KD5310\r\nFILE=/a\r\n");
  // An empty name in the record leaves the stored HARDNAME in place while FILE is replaced, so the
  // next load still returns the stored name.
  ASSERT_EQ(SaveSettingsTo(path_, Record(9600, 0, "", "/b")), kSettingsDone);
  EXPECT_EQ(Read(), "[LAST_DEVICE]\r\nBaudrate=9600\r\nMirror=0\r\nHARDNAME=KD5310\r\nFILE=/b\r\n");
  EXPECT_EQ(Name(Load()), "KD5310");
}

TEST_F(SettingsFileTest, EmptyNameIsAddedAndFileFollowsInsideTheSection) {
  Write("[LAST_DEVICE]\r\nBaudrate=9600\r\nMirror=0\r\n[OTHER]\r\nx=1\r\n");
  // HARDNAME is missing from the section, so the save inserts it empty with FILE after it, both
  // before the [OTHER] header rather than at the end of the file.
  ASSERT_EQ(SaveSettingsTo(path_, Record(19200, 0, "", "/f")), kSettingsDone);
  EXPECT_EQ(Read(),
            "[LAST_DEVICE]\r\nBaudrate=19200\r\nMirror=0\r\nHARDNAME=\r\nFILE=/f\r\n"
            "[OTHER]\r\nx=1\r\n");
}

TEST_F(SettingsFileTest, OtherSectionsStayByteForByteWhileValuesGrow) {
  // The surrounding text includes free text, a blank line, a line without a key, and a last line
  // with no CR LF; all of it must come back unchanged.
  const std::string before = "free text before any section\r\n[FIRST]\r\na=1\r\n\r\n";
  const std::string after = "[AFTER]\r\nb=2\r\nweird line without a key\r\n[LAST]\r\nc=3";
  Write(before + "[LAST_DEVICE]\r\nBaudrate=9600\r\nMirror=0\r\nHARDNAME=KD\r\nFILE=/a\r\n" +
        after);
  std::string path(300, 'p');
  path[0] = '/';
  // The single backslash is what sends this path out in hex; the 'p' characters alone would not.
  path[150] = '\\';  // hex form: 903 characters over eight lines
  ASSERT_EQ(SaveSettingsTo(path_, Record(115200, 1, "KD6452(oCore)", path)), kSettingsDone);

  std::string hex = "hex:";
  for (unsigned char c : path) {
    char pair[4];
    // The first pair has no comma because hex still holds only "hex:". pair has room for a comma,
    // two digits and the NUL.
    std::snprintf(pair, sizeof pair, hex.size() > 4 ? ",%02x" : "%02x", c);
    hex += pair;
  }
  // Folds the way the writer does: 120 characters on the FILE line, then 125 per line, each fold
  // made of a backslash and CR LF.
  std::string folded = hex.substr(0, 120);
  for (size_t i = 120; i < hex.size(); i += 125) folded += "\\\r\n" + hex.substr(i, 125);
  EXPECT_EQ(Read(), before + "[LAST_DEVICE]\r\nBaudrate=115200\r\nMirror=1\r\n"
                             "HARDNAME=KD6452(oCore)\r\nFILE=" +
                        folded + "\r\n" + after);
  SettingsRecord r = Load();
  EXPECT_EQ(File(r), path);
  EXPECT_EQ(Name(r), "KD6452(oCore)");
}

TEST_F(SettingsFileTest, BracketInAPlainNameStartsASectionOnTheNextRead) {
  // A [ is not escaped in a plain value, so the saved HARDNAME line also parses as a section
  // header.
  ASSERT_EQ(SaveSettingsTo(path_, Record(9600, 0, "KD[x]", "/fw.bin")), kSettingsDone);
  EXPECT_EQ(Read(),
            "[LAST_DEVICE]\r\nBaudrate=9600\r\nMirror=0\r\nHARDNAME=KD[x]\r\nFILE=/fw.bin\r\n");
  IniText ini;
  // IniText on its own sees the bracket as a second section, named x.
  ASSERT_TRUE(ini.SetText(Read()));
  EXPECT_EQ(ini.IndexSections(), 2);
  EXPECT_EQ(ini.Sections().Name(1), "x");
  SettingsRecord r = Load();
  EXPECT_EQ(r.baudRate, 9600);
  EXPECT_EQ(Name(r), "KD[x]");  // the value runs on to the line's end
  EXPECT_EQ(File(r), "");       // "FILE" now belongs to section "x"
}

// Texts that the reader would decode if written plain go out as "hex:".
TEST_F(SettingsFileTest, TextsThatLookLikeValueFormsRoundTrip) {
  // Each pair is saved into a freshly removed file, so no earlier text is merged. Values that
  // begin like the hex: or dword: forms must still load back as the same text.
  for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{
           {"hex:4b44", "dword:00ff"}, {"dword:1", "hex:"}, {"Hex:4b", "hex"}}) {
    std::remove(path_.c_str());
    ASSERT_EQ(SaveSettingsTo(path_, Record(1, 2, name, file)), kSettingsDone);
    SettingsRecord r = Load();
    EXPECT_EQ(Name(r), name);
    EXPECT_EQ(File(r), file);
  }
  // Checked after the loop, so the file holds the last pair: with a capital H, or with no colon,
  // the values are written as they are.
  EXPECT_NE(Read().find("HARDNAME=Hex:4b\r\nFILE=hex\r\n"), std::string::npos) << Read();
}

// Text of `length` characters drawn from `alphabet`.
std::string RandomText(std::mt19937& rng, const std::string& alphabet, size_t length) {
  std::string s;
  // Depends only on the state of the rng passed in, so a fixed seed gives the same texts on every
  // run.
  for (size_t i = 0; i < length; ++i) s += alphabet[rng() % alphabet.size()];
  return s;
}

TEST_F(SettingsFileTest, WhateverIsSavedLoadsBack) {
  std::string printable;  // without "[": a plain "[...]" opens a section (see above)
  // None of the four alphabets holds NUL, since it would end the field's text. The second adds
  // backslashes so folds and hex forms come up often; the last mixes control bytes, a backslash
  // and high bytes.
  for (int c = 0x20; c <= 0x7E; ++c) {
    if (c != '[') printable += static_cast<char>(c);
  }
  std::string high;
  for (int c = 0x80; c <= 0xFF; ++c) high += static_cast<char>(c);
  std::string control;
  for (int c = 0x01; c < 0x20; ++c) control += static_cast<char>(c);
  const std::string alphabets[] = {printable, printable + "\\\\\\\\", printable + high,
                                   printable + control + "\\" + high};

  // A fixed seed makes every run save the same 400 records.
  std::mt19937 rng(20240611);
  std::string text;
  for (int i = 0; i < 400; ++i) {
    const std::string& alphabet = alphabets[i % 4];
    // Every 5th name and every 7th file takes the longest length drawn, 99 and 1023.
    size_t nameLength = i % 5 == 0 ? 99 : rng() % 100;
    size_t fileLength = i % 7 == 0 ? 1023 : rng() % 1024;
    SettingsRecord saved = Record(static_cast<int>(rng()), static_cast<int>(rng()),
                                  RandomText(rng, alphabet, nameLength),
                                  RandomText(rng, alphabet, fileLength));
    // Fresh texts, and one text saved over and over with non-empty texts;
    // every 20th record goes through the file.
    bool fresh = i % 2 == 0 || nameLength == 0 || fileLength == 0;
    // Saving an empty name over a text keeps the stored name, so a record with an empty text
    // starts from an empty text to keep the round trip exact.
    if (fresh) text.clear();
    SettingsRecord loaded = Record(0, 0, "", "");
    if (i % 20 == 0) {
      // On the file path a fresh record also removes the file. text is then taken from the file,
      // so the next in-memory saves build on what the file holds.
      if (fresh) std::remove(path_.c_str());
      ASSERT_EQ(SaveSettingsTo(path_, saved), kSettingsDone);
      loaded = Load();
      text = Read();
    } else {
      ASSERT_EQ(WriteSettingsText(text, saved), kSettingsDone);
      // The return value is ignored; the field checks below decide the case.
      ReadSettingsText(text, loaded);
    }
    ASSERT_EQ(loaded.baudRate, saved.baudRate) << i;
    ASSERT_EQ(loaded.mirror, saved.mirror) << i;
    ASSERT_EQ(Name(loaded), Name(saved)) << i;
    ASSERT_EQ(File(loaded), File(saved)) << i;
    // port is never stored, so it stays at the 0 that Record gave it.
    ASSERT_EQ(loaded.port, 0);
  }
}

TEST_F(SettingsFileTest, FullDiskMidWriteKeepsTheOldFile) {
  // A file size limit makes writing the new text fail part way, as a full
  // disk would (and it holds for root).
  const std::string old =
      "[LAST_DEVICE]\r\nBaudrate=9600\r\nMirror=0\r\nHARDNAME=KD\r\nFILE=/a\r\n";
  // The old text is 62 bytes, under the limit set below, and is written before the limit applies.
  Write(old);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 80;
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the test
  // process.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The new text holds a 500-character path and so runs past 80 bytes.
  int result = SaveSettingsTo(path_, Record(115200, 1, "KD6415", std::string(500, 'f')));
  // The limit and the handler are put back before any check writes output.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(result, kSettingsFileError);
  EXPECT_EQ(Read(), old);
  // Only the settings file is listed, so the failed save left nothing else behind.
  EXPECT_EQ(FolderEntries(), std::set<std::string>{kSettingsFileName});
}

TEST_F(SettingsFileTest, FailedRenameKeepsWhatWasThere) {
  // The settings path is a folder with a file in it: the rename over it
  // fails for root too.
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  std::ofstream(path_ + "/keep") << "kept";
  EXPECT_EQ(SaveSettingsTo(path_, Record(9600, 0, "KD", "/a")), kSettingsFileError);
  // Nothing but the settings path is left in the folder, and the file inside the blocking folder
  // is untouched.
  EXPECT_EQ(FolderEntries(), std::set<std::string>{kSettingsFileName});
  std::ifstream in(path_ + "/keep");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");

  // A folder that does not exist.
  std::string nowhere = dir_ + "/missing/" + kSettingsFileName;
  // With no parent folder, the save fails before any file exists.
  EXPECT_EQ(SaveSettingsTo(nowhere, Record(9600, 0, "KD", "/a")), kSettingsFileError);
}

TEST_F(SettingsFileTest, ReadOnlyFolderKeepsTheOldFile) {
  const std::string old = "[LAST_DEVICE]\r\nBaudrate=9600\r\n";
  Write(old);
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  // In a 0555 folder no file can be created or renamed, although the settings file itself stays
  // writable.
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  // Root writes into read-only folders: the save runs in a child process
  // that gives root up first.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Supplementary groups and the group id are dropped while the process is still root, because
    // after setresuid it may no longer change them.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0)) {
      _exit(1);
    }
    // _exit skips the parent's atexit handlers and the flushing of its copied stdio buffers. The
    // exit status carries the save's result to the parent.
    _exit(SaveSettingsTo(path_, Record(1, 1, "KD", "/a")));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kSettingsFileError);
  // Restores write access before the checks.
  chmod(dir_.c_str(), 0700);
  EXPECT_EQ(Read(), old);
  EXPECT_EQ(FolderEntries(), std::set<std::string>{kSettingsFileName});
}

TEST_F(SettingsFileTest, ReplacingKeepsModeAndSymbolicLink) {
  std::string real = dir_ + "/real.ini";
  std::ofstream(real, std::ios::binary) << "[LAST_DEVICE]\r\nBaudrate=1\r\n";
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  // The link stores "real.ini" relative to its own folder.
  ASSERT_EQ(symlink("real.ini", path_.c_str()), 0);
  ASSERT_EQ(SaveSettingsTo(path_, Record(2, 0, "KD", "/a")), kSettingsDone);
  struct stat st {};
  // After the save the settings path is still a link, the target keeps 0640 and holds the new
  // rate, and no other file stays in the folder.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Load().baudRate, 2);
  EXPECT_EQ(FolderEntries(), (std::set<std::string>{kSettingsFileName, "real.ini"}));
}

TEST_F(SettingsFileTest, BadFilesAreReadAsFarAsTheyGo) {
  // Built with an explicit length from sizeof - 1, so the NUL inside HARDNAME reaches the file
  // while the array's own terminator does not.
  static const char kWithNul[] = "[LAST_DEVICE]\r\nHARDNAME=K\0D\r\nBaudrate=5\r\n";
  // Read from the table: a key may follow the header on the same line. A header without its ]
  // opens no section even if a later line has one. A file ending inside a fold keeps what came
  // before it, and a folded value swallows the next line, header included. A NUL cuts the name,
  // yet the key after it is still read.
  struct Case {
    const char* what;
    std::string text;
    int baudRate;
    std::string name;
    std::string file;
  } cases[] = {
      {"empty", "", 0, "", ""},
      {"no line ends", "[LAST_DEVICE]Baudrate=57600", 57600, "", ""},
      {"header only", "[LAST_DEVICE]", 0, "", ""},
      {"\"[\" without \"]\"", "[LAST_DEVICE\r\nBaudrate=1\r\n", 0, "", ""},
      {"\"]\" in a later line", "[LAST_DEVICE\r\nBaudrate=1]\r\nBaudrate=2\r\n", 0, "", ""},
      {"ends inside a continuation", "[LAST_DEVICE]\r\nHARDNAME=KD\r\nFILE=/ab\\", 0, "KD", "/ab"},
      {"ends after a continuation CR", "[LAST_DEVICE]\r\nFILE=/ab\\\r", 0, "", "/ab"},
      {"continuation into the next section",
       "[LAST_DEVICE]\r\nFILE=/ab\\\r\n[X]\r\nBaudrate=3\r\n", 0, "", "/ab[X]"},
      {"NUL bytes", std::string(kWithNul, sizeof kWithNul - 1), 5, "K", ""},
  };
  for (const Case& c : cases) {
    Write(c.text);
    SettingsRecord r = Load();
    EXPECT_EQ(r.baudRate, c.baudRate) << c.what;
    EXPECT_EQ(Name(r), c.name) << c.what;
    EXPECT_EQ(File(r), c.file) << c.what;
  }
}

TEST_F(SettingsFileTest, GarbageAndHugeFilesDoNotBreakTheReader) {
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    std::string garbage;
    size_t length = rng() % 4096;
    // Mostly raw bytes, with the characters the format cares about mixed in.
    static const char kSpecial[] = "[]=\\\r\nLAST_DEVICEHARDNAMEFILE";
    // About one byte in three comes from kSpecial; sizeof - 1 leaves out its NUL.
    for (size_t j = 0; j < length; ++j) {
      garbage += rng() % 3 == 0 ? kSpecial[rng() % (sizeof kSpecial - 1)]
                                : static_cast<char>(rng());
    }
    // Odd rounds start the garbage inside a FILE value of the right section.
    Write((i % 2 ? "[LAST_DEVICE]\r\nFILE=" : "") + garbage);
    SettingsRecord r = Load();
    // Whatever was read, each field still ends with a NUL inside its bounds.
    EXPECT_LT(strnlen(r.hardwareName, sizeof r.hardwareName), sizeof r.hardwareName);
    EXPECT_LT(strnlen(r.firmwareFile, sizeof r.firmwareFile), sizeof r.firmwareFile);
    SettingsRecord save = Record(1, 2, "KD5310", "/fw.bin");
    // A save over the garbage must still succeed.
    EXPECT_EQ(SaveSettingsTo(path_, save), kSettingsDone);
  }

  // 10 MiB: a value far longer than its field, then a million sections.
  const std::string head = "[LAST_DEVICE]\r\nBaudrate=57600\r\nFILE=" + std::string(8 << 20, 'a') +
                           "\r\nHARDNAME=KD\r\n";
  // The 8 << 20 byte value is far beyond the field, so FILE loads empty while the keys around it
  // still load.
  std::string tail;
  while (head.size() + tail.size() < (10u << 20)) tail += "[][x]\r\n";
  Write(head + tail);
  SettingsRecord r = Load();
  EXPECT_EQ(r.baudRate, 57600);
  EXPECT_EQ(Name(r), "KD");
  EXPECT_EQ(File(r), "");
  ASSERT_EQ(SaveSettingsTo(path_, Record(9600, 0, "KD", "/f")), kSettingsDone);
  // Keys are replaced where they stand, FILE before HARDNAME as in the file. Mirror is added after
  // the section's last key, and every line after it comes back unchanged.
  EXPECT_EQ(Read(),
            "[LAST_DEVICE]\r\nBaudrate=9600\r\nFILE=/f\r\nHARDNAME=KD\r\nMirror=0\r\n" + tail);
}

TEST_F(SettingsFileTest, PathsThatAreNotFilesCannotBeRead) {
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  SettingsRecord r = Record(1, 1, "KD", "/a");
  // A folder at the settings path is refused as a file.
  EXPECT_EQ(LoadSettingsFrom(path_, r), kSettingsFileError);
  ASSERT_EQ(rmdir(path_.c_str()), 0);
  // A FIFO must not block the start-up thread.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  // A blocking open of a FIFO for reading waits for a writer, so this returning at all shows the
  // load does not wait on it.
  EXPECT_EQ(LoadSettingsFrom(path_, r), kSettingsFileError);
  // The failed loads left the record as it was.
  EXPECT_EQ(r.baudRate, 1);
}

}  // namespace
}  // namespace tolvar
