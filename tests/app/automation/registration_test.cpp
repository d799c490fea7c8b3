// The automation switches and the registration files, in a private
// $XDG_DATA_HOME.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/automation/registration.h"
#include "platform/program_folder.h"
#include "support/temp_files.h"
#include "support/pty.h"

namespace tolvar {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Puts a program name in front as the first argument, because ParseAutomationSwitches reads
// switches only after it; without it the first switch of a case would be taken for the program
// name and ignored.
AutomationSwitches Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "ZRVuzaradUZ");
  return ParseAutomationSwitches(static_cast<int>(args.size()), args.data());
}

// Each case gives the arguments after the program name and the three results expected; a
// registration switch met later overrides an earlier one, whichever of the two it is, while the
// embedding flag is kept alongside it.
TEST(AutomationSwitches, WholeArgumentsAfterSlashOrDashInAnyCase) {
  using R = RegistrationSwitch;
  struct Case {
    std::vector<const char*> args;
    bool embedding, automation;
    R registration;
  } cases[] = {
      {{}, false, false, R::None},
      {{"-Embedding"}, true, false, R::None},
      {{"/embedding"}, true, false, R::None},
      {{"-AUTOMATION", "-silent"}, false, true, R::None},
      {{"-Register"}, false, false, R::Register},
      {{"/regserver"}, false, false, R::Register},
      {{"-unRegister"}, false, false, R::Unregister},
      {{"/Unregserver"}, false, false, R::Unregister},
      {{"-Register", "-Unregister"}, false, false, R::Unregister},  // the last one counts
      {{"-Unregister", "/Regserver"}, false, false, R::Register},
      {{"-Embedding", "-Unregister"}, true, false, R::Unregister},
      // Not switches: a prefix or suffix too many, no prefix, GNU style, the
      // program's own name.
      {{"Register", "--register", "-Registers", "-Reg", "-", "/", "-silent", "x/Embedding"},
       false, false, R::None},
  };
  // The label lists the case's arguments, so a failing expectation shows which case it came from.
  for (const Case& c : cases) {
    std::string label;
    for (const char* a : c.args) label += std::string(a) + " ";
    AutomationSwitches s = Parse(c.args);
    EXPECT_EQ(s.embedding, c.embedding) << label;
    EXPECT_EQ(s.automation, c.automation) << label;
    EXPECT_EQ(s.registration, c.registration) << label;
  }
  // With a count of one, the single argument is the program's name, so even a valid switch there
  // must not be read as one.
  const char* programOnly[] = {"-Register"};
  EXPECT_EQ(ParseAutomationSwitches(1, programOnly).registration, RegistrationSwitch::None);
}

// Points XDG_DATA_HOME at a scratch folder for each test, so registration never touches the user's
// files; the members are built in declaration order, so the folder exists before the variable and
// the two expected paths use it.
class Registration : public ::testing::Test {
 protected:
  test::ScratchFolder data;
  test::ScopedEnvVar dataHome{"XDG_DATA_HOME", data.path()};
  std::string service = data.path() + "/dbus-1/services/ZRVuzaradUZ.Application.service";
  std::string xml = data.path() + "/dbus-1/interfaces/ZRVuzaradUZ.IZRVuzaradUZ.xml";
};

TEST_F(Registration, FilesLiveUnderTheDataHome) {
  EXPECT_EQ(ServiceFilePath(), service);
  EXPECT_EQ(InterfaceFilePath(), xml);
  // With HOME set, an empty or relative XDG_DATA_HOME is not used: the path falls back to
  // $HOME/.local/share, as for an unset variable.
  test::ScopedEnvVar home("HOME", "/home/op");
  for (const char* unusable : {"", "relative/share"}) {
    test::ScopedEnvVar other("XDG_DATA_HOME", unusable);
    EXPECT_EQ(ServiceFilePath(), "/home/op/.local/share/dbus-1/services/ZRVuzaradUZ.Application.service");
  }
}

TEST_F(Registration, ServiceFileStartsTheProgramEmbedded) {
  // The Exec line puts the program's path in single quotes and adds -Embedding, which is the
  // switch the bus-started program sees.
  EXPECT_EQ(ServiceFileText("/opt/tolvar/ZRVuzaradUZ"),
            "[D-BUS Service]\nName=ZRVuzaradUZ.Application\nExec='/opt/tolvar/ZRVuzaradUZ' -Embedding\n");
  // The bus rejects a service file that is not UTF-8: no file at all then.
  for (const char* bad : {"/opt/\xff/ZRVuzaradUZ", "/opt/\xc3", "/opt/\xc0\xaf", "/opt/\xed\xa0\x80"}) {
    // Each path here is not valid UTF-8: the text is empty, and registration refuses with a reason
    // that names the cause.
    EXPECT_EQ(ServiceFileText(bad), "") << bad;
    std::string problem;
    EXPECT_FALSE(RegisterAutomation(bad, &problem));
    EXPECT_NE(problem.find("cannot go into a service file"), std::string::npos) << problem;
  }
  // None of the refused registrations left a service file behind.
  EXPECT_FALSE(Exists(service));
  // A path in valid UTF-8, with multi-byte characters, is accepted.
  EXPECT_NE(ServiceFileText("/opt/Größe/\xf0\x9f\x93\xa6"), "");
}

TEST_F(Registration, RegisterWritesBothFilesOnceAndUnregisterRemovesThem) {
  ASSERT_TRUE(RegisterAutomation("/opt/tolvar/ZRVuzaradUZ"));
  EXPECT_EQ(ReadText(service), ServiceFileText("/opt/tolvar/ZRVuzaradUZ"));
  EXPECT_EQ(ReadText(xml),
            "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
            "<node>\n  <interface name=\"ZRVuzaradUZ.IZRVuzaradUZ\"/>\n</node>\n");
  // The inode of the first file is kept, to tell later whether the file was replaced or left as it
  // was.
  struct stat first {};
  ASSERT_EQ(stat(service.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0644u);

  // Every start registers again: an unchanged file is not rewritten.
  ASSERT_TRUE(RegisterAutomation("/opt/tolvar/ZRVuzaradUZ"));
  struct stat again {};
  ASSERT_EQ(stat(service.c_str(), &again), 0);
  // The same inode shows the unchanged file was neither rewritten nor replaced.
  EXPECT_EQ(again.st_ino, first.st_ino);

  // A program that moved replaces the old entry, leaving no temporary file.
  ASSERT_TRUE(RegisterAutomation("/usr/local/bin/ZRVuzaradUZ"));
  EXPECT_EQ(ReadText(service), ServiceFileText("/usr/local/bin/ZRVuzaradUZ"));
  // Counts every entry in the services folder: only the service file may be there, so the
  // replacement left no temporary file.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data.path() + "/dbus-1/services")) {
    ++files;
    EXPECT_EQ(entry.path().string(), service);
  }
  EXPECT_EQ(files, 1u);

  EXPECT_TRUE(UnregisterAutomation());
  EXPECT_FALSE(Exists(service));
  EXPECT_FALSE(Exists(xml));
  // Unregistering when nothing is registered still reports success.
  EXPECT_TRUE(UnregisterAutomation());  // nothing left to remove
}

TEST_F(Registration, FolderThatCannotBeWrittenStopsOnlyAnExplicitSwitch) {
  // A file where the folder should be: fails for root too.
  std::ofstream(data.File("file")) << "x";
  // XDG_DATA_HOME names a regular file, so no folder can be made under it, whatever the process's
  // rights.
  test::ScopedEnvVar blocked("XDG_DATA_HOME", data.File("file"));
  std::string problem;
  EXPECT_FALSE(RegisterAutomation("/opt/tolvar/ZRVuzaradUZ", &problem));
  // The reason names the path that could not be used.
  EXPECT_NE(problem.find(data.File("file")), std::string::npos) << problem;

  // A normal start also registers, but a failure there is silent and lets the program go on with
  // exit code 0.
  const char* normal[] = {"ZRVuzaradUZ", "-silent"};
  testing::internal::CaptureStderr();
  AutomationStart start = HandleAutomationSwitches(2, normal);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(start.stop);
  EXPECT_EQ(start.exitCode, 0);

  // An explicit register switch that fails stops the program with exit code 1 and one line on
  // stderr.
  const char* reg[] = {"ZRVuzaradUZ", "/Register"};
  testing::internal::CaptureStderr();
  start = HandleAutomationSwitches(2, reg);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(start.stop);
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_EQ(said.rfind("Cannot register the automation object: ", 0), 0u) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// Each case sets whether the files exist before the start, then checks whether the start stops,
// whether it serves, and whether the files exist after it.
TEST_F(Registration, StartUpSteps) {
  struct Case {
    std::vector<const char*> args;
    bool registeredBefore;
    bool stop, serve, registeredAfter;
  } cases[] = {
      {{}, false, false, false, true},  // a normal start registers
      {{"-silent"}, false, false, false, true},
      {{"-Register"}, false, true, false, true},
      {{"/Regserver"}, true, true, false, true},
      {{"-Unregister"}, true, true, false, false},
      {{"/unregserver"}, false, true, false, false},
      {{"-Embedding"}, false, false, true, false},  // started by the bus: writes nothing
      {{"-Automation", "-Unregister"}, true, false, true, true},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const char* a : c.args) label += std::string(a) + " ";
    // Every case begins unregistered; the result is not checked, since there may be nothing to
    // remove.
    UnregisterAutomation();
    if (c.registeredBefore) {
      // Registers with ExecutablePath(), the path a start writes, so the files match what a start
      // would leave.
      ASSERT_TRUE(RegisterAutomation(ExecutablePath()));
    }
    std::vector<const char*> args = c.args;
    args.insert(args.begin(), "ZRVuzaradUZ");
    // Every case is expected to succeed, so the exit code is 0 whether it stops or not.
    AutomationStart start = HandleAutomationSwitches(static_cast<int>(args.size()), args.data());
    EXPECT_EQ(start.stop, c.stop) << label;
    EXPECT_EQ(start.exitCode, 0) << label;
    EXPECT_EQ(start.serve, c.serve) << label;
    EXPECT_EQ(Exists(service), c.registeredAfter) << label;
    EXPECT_EQ(Exists(xml), c.registeredAfter) << label;
    // Where files remain, their text is that for this test program's own path: a start writes it
    // for ExecutablePath().
    if (c.registeredAfter) {
      EXPECT_EQ(ReadText(service), ServiceFileText(ExecutablePath())) << label;
    }
  }
}

}  // namespace
}  // namespace tolvar
