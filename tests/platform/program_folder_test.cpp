// Where the program keeps its files, installed or not.
#include "platform/program_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>

#include "support/package_writer.h"
#include "support/pty.h"

namespace tolvar {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

// A made-up file system under a scratch folder, with its own XDG folders.
class ProgramFolders : public ::testing::Test {
 protected:
  void TearDown() override { SetProgramFolderOverride(""); }

  std::string Root() const { return root_.path(); }
  std::string ConfigHome() const { return root_.File("config"); }
  std::string StateHome() const { return root_.File("state"); }
  std::string DataHome() const { return root_.File("data"); }

  test::ScratchFolder root_;
  test::ScopedEnvVar config_{"XDG_CONFIG_HOME", root_.File("config")};
  test::ScopedEnvVar state_{"XDG_STATE_HOME", root_.File("state")};
  test::ScopedEnvVar data_{"XDG_DATA_HOME", root_.File("data")};
};

struct Layout {
  const char* name;
  const char* executableFolder;  // under the scratch folder
  const char* folders;           // ';'-separated, made in order under it
  const char* dataFile;          // a plain file made under it, or ""
  const char* dataFolder;        // InstalledDataFolder() under it, "" when not installed
  bool besideItself;             // settings, log and record beside the executable
};
void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

class FolderRules : public ProgramFolders, public ::testing::WithParamInterface<Layout> {};

TEST_P(FolderRules, SettingsLogAndRecordGoWhereTheLayoutSays) {
  const Layout& c = GetParam();
  std::string folders = c.folders;
  for (size_t start = 0; start < folders.size();) {
    size_t end = folders.find(';', start);
    if (end == std::string::npos) end = folders.size();
    ASSERT_TRUE(MakeFolder(Root() + "/" + folders.substr(start, end - start)));
    start = end + 1;
  }
  if (c.dataFile[0] != '\0') {
    ASSERT_TRUE(test::SaveFileBytes(Root() + "/" + c.dataFile, {'x'}));
  }
  std::string exe = Root() + "/" + c.executableFolder;
  SetProgramFolderOverride(exe);

  EXPECT_EQ(InstalledDataFolder(), c.dataFolder[0] != '\0' ? Root() + "/" + c.dataFolder : "");
  std::string settings = c.besideItself ? exe : ConfigHome() + "/tolvar-scanner";
  std::string log = c.besideItself ? exe : StateHome() + "/tolvar-scanner";
  std::string record = c.besideItself ? exe : DataHome() + "/tolvar-scanner";
  EXPECT_EQ(SettingsFolder(), settings);
  EXPECT_EQ(LogFolder(), log);
  EXPECT_EQ(RecordFolder(), record);
  EXPECT_TRUE(IsFolder(settings));
  EXPECT_TRUE(IsFolder(log));
  EXPECT_TRUE(IsFolder(record));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FolderRules,
    ::testing::Values(
        // Run from its build folder, or copied alone into a folder.
        Layout{"NotInstalled", "build", "build", "", "", true},
        // A folder it cannot write to (here: one that is gone).
        Layout{"NotInstalledNoFolder", "gone", "", "", "", false},
        // Installed (also into a DESTDIR): its bin folder is writable, yet
        // nothing goes there.
        Layout{"Installed", "usr/bin", "usr;usr/bin;usr/share;usr/share/tolvar-scanner", "",
               "usr/share/tolvar-scanner", false},
        Layout{"InstalledInLocal", "usr/local/bin",
               "usr;usr/local;usr/local/bin;usr/local/share;usr/local/share/tolvar-scanner", "",
               "usr/local/share/tolvar-scanner", false},
        // Only another prefix has the data folder; a share folder without
        // ours; ours as a plain file.
        Layout{"DataOfAnotherPrefix", "usr/local/bin", "usr;usr/local;usr/local/bin;usr/share;usr/share/tolvar-scanner",
               "", "", true},
        Layout{"OtherShareFolder", "usr/bin", "usr;usr/bin;usr/share;usr/share/other", "", "", true},
        Layout{"DataFolderIsAFile", "usr/bin", "usr;usr/bin;usr/share", "usr/share/tolvar-scanner", "", true}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// The XDG base folders: an absolute value counts, anything else falls back
// to the folder under $HOME.
TEST_F(ProgramFolders, XdgVariablesOrTheirDefaultsUnderHome) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* configUnderRoot;
    const char* stateUnderRoot;
    const char* dataUnderRoot;
  };
  const Case cases[] = {
      {"/xdg", "xdg/tolvar-scanner", "xdg/tolvar-scanner", "xdg/tolvar-scanner"},
      {nullptr, "home/.config/tolvar-scanner", "home/.local/state/tolvar-scanner", "home/.local/share/tolvar-scanner"},
      {"relative/path", "home/.config/tolvar-scanner", "home/.local/state/tolvar-scanner",
       "home/.local/share/tolvar-scanner"},
  };
  SetProgramFolderOverride(root_.File("gone"));
  test::ScopedEnvVar home("HOME", root_.File("home"));
  for (const Case& c : cases) {
    std::string value = c.value && c.value[0] == '/' ? Root() + c.value : (c.value ? c.value : "");
    test::ScopedEnvVar config("XDG_CONFIG_HOME", value, c.value == nullptr);
    test::ScopedEnvVar state("XDG_STATE_HOME", value, c.value == nullptr);
    test::ScopedEnvVar data("XDG_DATA_HOME", value, c.value == nullptr);
    EXPECT_EQ(SettingsFolder(), root_.File(c.configUnderRoot)) << (c.value ? c.value : "unset");
    EXPECT_EQ(LogFolder(), root_.File(c.stateUnderRoot)) << (c.value ? c.value : "unset");
    EXPECT_EQ(RecordFolder(), root_.File(c.dataUnderRoot)) << (c.value ? c.value : "unset");
    EXPECT_TRUE(IsFolder(root_.File(c.configUnderRoot)));
    EXPECT_TRUE(IsFolder(root_.File(c.stateUnderRoot)));
    EXPECT_TRUE(IsFolder(root_.File(c.dataUnderRoot)));
  }
}

}  // namespace
}  // namespace tolvar
