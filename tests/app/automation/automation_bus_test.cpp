// The automation object on the private session bus of with_private_bus.sh,
// seen by real clients (gdbus, dbus-send) and by a client connection
// of this process that holds the object. The program is
// automation_test_program, started directly or by the bus itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/automation/registration.h"
#include "support/temp_files.h"

namespace tolvar {
namespace {

// The registration header gives the bus name, object path and interface as C strings. They are
// converted once here for the QDBus and QProcess calls below.
const QString kName = QLatin1String(kAutomationBusName);
const QString kPath = QLatin1String(kAutomationObjectPath);
const QString kInterface = QLatin1String(kAutomationInterface);

// code stays -1 when the tool did not finish in time or crashed. A test that asserts code 0 then
// fails rather than reading partial output.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs an external tool to its end and collects its exit code and both output streams, blocking
// the test for at most 30 seconds.
Outcome RunTool(const QString& program, const QStringList& args) {
  QProcess process;
  process.start(program, args);
  Outcome outcome;
  if (!process.waitForFinished(30000)) return outcome;
  // exitCode means something only after a normal exit, so a crash is reported as -1, the same as a
  // timeout.
  outcome.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  outcome.out = process.readAllStandardOutput().toStdString();
  outcome.err = process.readAllStandardError().toStdString();
  return outcome;
}

// Asks the bus daemon itself whether any connection owns the program's name. Unlike a call
// addressed to the name, this never makes the bus start the program.
bool NameOwned() {
  Outcome o =
      RunTool("gdbus", {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", kName});
  // gdbus prints the reply tuple as "(true,)" plus a newline, so only an exact match counts;
  // "(false,)" and any error both give false.
  return o.out == "(true,)\n";
}

// Addressed to the program's name, so the bus may start the program through an installed service
// file; the first test relies on this.
Outcome Introspect() {
  return RunTool("gdbus", {"introspect", "--session", "--dest", kName, "--object-path", kPath});
}

// The folder a test program logs to and watches for "close".
class RunFolder {
 public:
  // Removing a stale log and close file first keeps a leftover from an earlier run in the same
  // folder from satisfying WaitFor or closing the new program at once. std::filesystem::remove
  // simply returns false when the file is missing.
  explicit RunFolder(std::string path) : path_(std::move(path)) {
    std::filesystem::remove(path_ + "/log");
    std::filesystem::remove(path_ + "/close");
  }
  const std::string& path() const { return path_; }
  // Rereads the whole file on each call. A missing log gives an empty vector, because the stream
  // fails to open and getline reads nothing.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::ifstream in(path_ + "/log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Logged(const std::string& line) const {
    for (const std::string& l : Log()) {
      if (l == line) return true;
    }
    return false;
  }
  // Polls every 20 ms, up to 500 times, so it gives up after about ten seconds.
  bool WaitFor(const std::string& line) const {
    for (int i = 0; i < 500; ++i) {
      if (Logged(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The temporary stream is flushed and closed at the end of the statement, so the close file
  // exists as soon as this returns.
  void CloseDialog() const { std::ofstream(path_ + "/close") << "\n"; }

 private:
  std::string path_;
};

// The test program started by the test, in the test's environment.
class Program {
 public:
  // The environment is taken by value, so the run folder is added to a copy and the system
  // environment is left unchanged.
  Program(const RunFolder& run, const QStringList& args,
          QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) {
    env.insert("AUTOMATION_TEST_FOLDER", QString::fromStdString(run.path()));
    process.setProcessEnvironment(env);
    process.start(AUTOMATION_TEST_PROGRAM, args);
  }
  // A program still running when the test ends, after a failed assertion for instance, is killed
  // so that it cannot keep the bus name into the next test.
  ~Program() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }
  // The exit code once it has ended by itself, else -1.
  int Finished(int ms) {
    // A crash and a timeout both give -1, the value the tests compare against when they expect the
    // program to still be running.
    if (!process.waitForFinished(ms) || process.exitStatus() != QProcess::NormalExit) return -1;
    return process.exitCode();
  }
  // Reads what stderr holds so far; a later call returns only what arrived since.
  std::string Errors() { return process.readAllStandardError().toStdString(); }

  QProcess process;
};

TEST(AutomationBus, ServiceFileLetsTheBusStartTheProgramForAClient) {
  // The bus starts the program here, not the test, so the log folder is the one named in the
  // test's own environment, which the bus passes on.
  RunFolder run(std::getenv("AUTOMATION_TEST_FOLDER"));  // the programs the bus starts log here
  // A program in a folder whose name the service file must quote.
  test::ScratchFolder scratch;
  // A space, quotes, a backslash, a dollar sign, a percent sign and a tab in one folder name: each
  // would break an unquoted or wrongly escaped line in the service file.
  std::string folder = scratch.path() + "/odd 'dir' \\ \"x\" $HOME %f\t";
  std::string program = folder + "/ZRVuzaradUZ";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  ASSERT_TRUE(std::filesystem::copy_file(AUTOMATION_TEST_PROGRAM, program));
  QString copy = QString::fromStdString(program);

  // Registering from the copy writes the copy's path into the service file, so the bus must start
  // the program from this awkward folder.
  Outcome registered = RunTool(copy, {"-Register"});
  ASSERT_EQ(registered.code, 0) << registered.err;
  ASSERT_TRUE(std::filesystem::exists(ServiceFilePath()));
  // The name must be unowned here, so only a program the bus starts can answer the Introspect
  // below.
  ASSERT_FALSE(NameOwned());

  Outcome seen = Introspect();
  ASSERT_EQ(seen.code, 0) << seen.err;
  EXPECT_NE(seen.out.find("  interface ZRVuzaradUZ.IZRVuzaradUZ {\n"
                          "    methods:\n"
                          "    signals:\n"
                          "    properties:\n"
                          "  };\n"),
            std::string::npos)
      << seen.out;
  // The first two lines come from the -Register run; the last two come from the program the bus
  // started with -Embedding.
  EXPECT_EQ(run.Log(),
            (std::vector<std::string>{"start -Register", "stop 0", "start -Embedding", "serving"}));
  EXPECT_TRUE(NameOwned());

  // The client has gone: closing the dialog ends the program.
  run.CloseDialog();
  // The introspecting client has already left, so closing the dialog alone ends the program. In
  // the next test, a held connection keeps the program up instead.
  ASSERT_TRUE(run.WaitFor("exit"));
  // Waits up to about five seconds for the bus to drop the name of the program that exited.
  for (int i = 0; i < 100 && NameOwned(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(NameOwned());

  // The slash form of the switch is used here, while registration used the dash form; both must
  // succeed.
  Outcome unregistered = RunTool(copy, {"/Unregserver"});
  ASSERT_EQ(unregistered.code, 0) << unregistered.err;
  EXPECT_FALSE(std::filesystem::exists(ServiceFilePath()));
  EXPECT_FALSE(std::filesystem::exists(InterfaceFilePath()));
  Outcome unknown = Introspect();
  // With the service file gone, the bus can no longer start the program, so the call fails with
  // ServiceUnknown.
  EXPECT_NE(unknown.code, 0);
  EXPECT_NE(unknown.err.find("ServiceUnknown"), std::string::npos) << unknown.err;
}

TEST(AutomationBus, ClientKeepsTheProgramAliveUntilItLeavesTheBus) {
  test::ScratchFolder folder;
  RunFolder run(folder.path());
  Program program(run, {"-Automation"});
  ASSERT_TRUE(run.WaitFor("serving")) << program.Errors();
  {
    // A named connection of this process. Leaving the block destroys only this handle; the
    // connection stays open until disconnectFromBus below.
    QDBusConnection holder = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "holder");
    QDBusMessage reply = holder.call(
        QDBusMessage::createMethodCall(kName, kPath, "org.freedesktop.DBus.Introspectable", "Introspect"));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_TRUE(
        reply.arguments().value(0).toString().contains(R"(<interface name="ZRVuzaradUZ.IZRVuzaradUZ"/>)"));
  }
  // Other clients come and go meanwhile; the interface has no members.
  Outcome all = RunTool("gdbus", {"call", "--session", "--dest", kName, "--object-path", kPath, "--method",
                                  "org.freedesktop.DBus.Properties.GetAll", kInterface});
  EXPECT_EQ(all.code, 0) << all.err;
  // An empty a{sv} dictionary shows that the interface has no properties.
  EXPECT_EQ(all.out, "(@a{sv} {},)\n");
  // A method the interface lacks must be rejected by the bus layer with UnknownMethod.
  Outcome method =
      RunTool("dbus-send", {"--session", "--print-reply", "--dest=" + kName, kPath, kInterface + ".Run"});
  EXPECT_NE(method.code, 0);
  EXPECT_NE(method.err.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos) << method.err;

  run.CloseDialog();
  // "held" is logged when the dialog closes while a client still holds the object; the program
  // must then keep running.
  ASSERT_TRUE(run.WaitFor("held"));
  EXPECT_TRUE(run.Logged("dialog closed, linked to the object"));
  EXPECT_EQ(program.Finished(500), -1);
  EXPECT_TRUE(NameOwned());

  // Dropping the holder's connection is what lets the program end, with code 0.
  QDBusConnection::disconnectFromBus("holder");
  EXPECT_EQ(program.Finished(10000), 0);
  EXPECT_EQ(run.Log().back(), "exit");
  // An empty stderr shows that no warning was printed on the way out.
  EXPECT_EQ(program.Errors(), "");
}

TEST(AutomationBus, ClientThatLeavesAtOnceHoldsNothing) {
  test::ScratchFolder folder;
  RunFolder run(folder.path());
  Program program(run, {"-Embedding"});
  ASSERT_TRUE(run.WaitFor("serving")) << program.Errors();
  // No reply asked for: the client is gone before its call is handled.
  ASSERT_EQ(kill(static_cast<pid_t>(program.process.processId()), SIGSTOP), 0);
  Outcome gone = RunTool(
      "dbus-send", {"--session", "--type=method_call", "--dest=" + kName, kPath, kInterface + ".Run"});
  ASSERT_EQ(kill(static_cast<pid_t>(program.process.processId()), SIGCONT), 0);
  ASSERT_EQ(gone.code, 0) << gone.err;
  ASSERT_EQ(Introspect().code, 0);  // answered after the call above was handled
  run.CloseDialog();
  // The vanished sender took no hold on the object, so closing the dialog still ends the program.
  EXPECT_EQ(program.Finished(10000), 0);
  EXPECT_EQ(run.Log().back(), "exit");
}

TEST(AutomationBus, BusThatGoesAwayReleasesTheProgram) {
  QProcess bus;  // a bus of this test's own, to end while a client holds the object
  // --print-address=1 makes the daemon write its address to stdout, so the first line read below
  // is that address.
  bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
  ASSERT_TRUE(bus.waitForReadyRead(10000));
  QString address = QString::fromUtf8(bus.readLine()).trimmed();
  test::ScratchFolder folder;
  RunFolder run(folder.path());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DBUS_SESSION_BUS_ADDRESS", address);
  // The program's bus address points at this daemon, away from the bus the other tests share.
  Program program(run, {"-Automation"}, env);
  ASSERT_TRUE(run.WaitFor("serving")) << program.Errors();
  {
    QDBusConnection holder = QDBusConnection::connectToBus(address, "own bus holder");
    QDBusMessage reply = holder.call(
        QDBusMessage::createMethodCall(kName, kPath, "org.freedesktop.DBus.Introspectable", "Introspect"));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  }
  run.CloseDialog();
  ASSERT_TRUE(run.WaitFor("held"));
  // Killing the daemon drops every connection on it, the holder's included. The program must treat
  // this as its client leaving and exit with 0.
  bus.kill();
  bus.waitForFinished(5000);
  EXPECT_EQ(program.Finished(10000), 0);
  // The named connection to the dead daemon stays registered in this process until it is removed
  // here.
  QDBusConnection::disconnectFromBus("own bus holder");
}

TEST(AutomationBus, NameTakenByAnotherInstanceDoesNotStopTheRun) {
  test::ScratchFolder firstFolder, secondFolder;
  RunFolder firstRun(firstFolder.path()), secondRun(secondFolder.path());
  Program first(firstRun, {"-Automation"});
  ASSERT_TRUE(firstRun.WaitFor("serving")) << first.Errors();

  // With the first instance owning the name, the second logs "not serving" and carries on as a
  // plain run.
  Program second(secondRun, {"-Embedding"});
  ASSERT_TRUE(secondRun.WaitFor("not serving")) << second.Errors();
  secondRun.CloseDialog();
  EXPECT_EQ(second.Finished(10000), 0);
  // The whole of stderr: exactly this one line and its newline.
  EXPECT_EQ(second.Errors(),
            "Automation is off (the bus name ZRVuzaradUZ.Application is taken); going on without it.\n");

  // The second instance ending did not take the name from the first.
  EXPECT_TRUE(NameOwned());
  firstRun.CloseDialog();
  EXPECT_EQ(first.Finished(10000), 0);
}

TEST(AutomationBus, NoSessionBusNeverStopsARun) {
  test::ScratchFolder folder;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // With no bus address, no display variables, and a runtime folder that holds no bus socket, the
  // program finds no session bus to connect to.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(name);
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder.path()));  // no bus socket there
  env.insert("XDG_DATA_HOME", QString::fromStdString(folder.File("data")));

  struct Case {
    QStringList args;
    std::string errors;
  } cases[] = {
      {{"-Automation"}, "Automation is off (no session bus"},
      {{"-silent"}, ""},  // a normal start does not look for the bus at all
  };
  for (const Case& c : cases) {
    RunFolder run(folder.path());
    // The close file is written before the program starts, so the program closes its dialog as
    // soon as it looks and ends by itself.
    run.CloseDialog();
    Program program(run, c.args, env);
    EXPECT_EQ(program.Finished(10000), 0);
    std::string errors = program.Errors();
    // rfind from position 0 can match only at the start, so this checks that stderr begins with
    // the case's text.
    EXPECT_EQ(errors.rfind(c.errors, 0), 0u) << errors;
    // At most one line of errors in either case.
    EXPECT_LE(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_TRUE(run.Logged("not serving"));
    EXPECT_EQ(run.Log().back(), "exit");
  }
  // ... and registers the program as every normal start does.
  EXPECT_TRUE(
      std::filesystem::exists(folder.File("data") + "/dbus-1/services/ZRVuzaradUZ.Application.service"));
}

}  // namespace
}  // namespace tolvar
