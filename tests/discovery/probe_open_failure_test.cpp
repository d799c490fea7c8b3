// The probe and the rate search say why a port cannot be opened. They run
// as the user nobody in a child process: the tests run as root, whom file
// modes and TIOCEXCL do not keep out.
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "discovery/identification.h"
#include "support/other_process.h"
#include "support/pty.h"

namespace tolvar {
namespace {

using test::NodeHolder;

constexpr int kPort = 7;

class ProbeAsNobody : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.Ok());
    ASSERT_EQ(chmod(map.Path().c_str(), 0644), 0);  // nobody reads the port map
  }
  // What ProbePort and FindBaudRate return as nobody, and why: "<result>
  // <problem> <explanation>" of each, one a line.
  std::string Probe() {
    auto seen = test::RunAsNobody([&] {
      OpenFailure probed, searched;
      int probe = ProbePort(kPort, 115200, &probed);
      int search = FindBaudRate(kPort, &searched);
      return std::to_string(probe) + " " + Name(probed.problem) + " " + probed.explanation + "\n" +
             std::to_string(search) + " " + Name(searched.problem) + " " + searched.explanation + "\n";
    });
    EXPECT_TRUE(seen.has_value());
    return seen.value_or("");
  }
  static std::string Name(OpenProblem p) {
    switch (p) {
      case OpenProblem::None: return "none";
      case OpenProblem::Denied: return "denied";
      case OpenProblem::Busy: return "busy";
      case OpenProblem::Gone: return "gone";
      case OpenProblem::Other: return "other";
    }
    return "?";
  }
  static std::string Twice(const std::string& line) { return line + "\n" + line + "\n"; }

  test::PtyPair pty;  // made by root: the slave is root's, mode 0600
  test::SerialCommMapFile map{test::SerialCommMapFile::Line("com0com7", kPort, pty.SlavePath())};
};

TEST_F(ProbeAsNobody, PortWithoutPermissionNamesTheNodeAndTheFixes) {
  EXPECT_EQ(Probe(), Twice("-1 denied Permission denied on " + pty.SlavePath() +
                           ": this user may not open the port. Install the tolvar-scanner package (its udev rule "
                           "70-tolvar-scanner.rules lets the user at the seat open the scanner's port) and re-plug "
                           "the scanner, or add the user to the dialout group (sudo usermod -aG dialout $USER) and "
                           "log in again."));
}

TEST_F(ProbeAsNobody, PortHeldExclusivelyNamesTheProgramAndItsProcessId) {
  ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0666), 0);
  {
    NodeHolder modemManager(pty.SlavePath(), NodeHolder::Lock::Exclusive, "ModemManager", true);
    ASSERT_TRUE(modemManager.Ok());
    EXPECT_EQ(Probe(), Twice("-1 busy " + pty.SlavePath() + " is busy: another program holds it: ModemManager (pid " +
                             std::to_string(modemManager.Pid()) +
                             "). ModemManager tries every new serial port: stop it for the upgrade (sudo systemctl "
                             "stop ModemManager), or install the tolvar-scanner package, whose udev rule tells it to "
                             "leave the scanner alone, and re-plug the scanner."));
  }
  // The exclusive flag stays on the tty while this process keeps it open.
  ASSERT_EQ(ioctl(pty.SlaveFd(), TIOCNXCL), 0);
  NodeHolder terminal(pty.SlavePath(), NodeHolder::Lock::Exclusive, "port-holder", true);
  ASSERT_TRUE(terminal.Ok());
  EXPECT_EQ(Probe(), Twice("-1 busy " + pty.SlavePath() + " is busy: another program holds it: port-holder (pid " +
                           std::to_string(terminal.Pid()) + "). Close it and try again."));
}

TEST_F(ProbeAsNobody, BusyPortNamesWhoHasItOpenAsFarAsThisUserMaySee) {
  ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0666), 0);
  // The exclusive flag comes from a descriptor of root's (this process),
  // which nobody cannot look at.
  ASSERT_EQ(ioctl(pty.SlaveFd(), TIOCEXCL), 0);
  EXPECT_EQ(Probe(), Twice("-1 busy " + pty.SlavePath() +
                           " is busy: another program holds it (which one cannot be seen as this user; \"sudo "
                           "fuser -v " + pty.SlavePath() + "\" names it). Close the program that uses it and try "
                           "again; ModemManager is the usual one (sudo systemctl stop ModemManager)."));
  // A program of nobody's that merely has the port open is seen and named.
  ASSERT_EQ(ioctl(pty.SlaveFd(), TIOCNXCL), 0);
  NodeHolder reader(pty.SlavePath(), NodeHolder::Lock::None, "port-holder", true);
  ASSERT_TRUE(reader.Ok());
  ASSERT_EQ(ioctl(pty.SlaveFd(), TIOCEXCL), 0);
  EXPECT_EQ(Probe(), Twice("-1 busy " + pty.SlavePath() + " is busy: another program holds it: port-holder (pid " +
                           std::to_string(reader.Pid()) + "). Close it and try again."));
  ioctl(pty.SlaveFd(), TIOCNXCL);
}

}  // namespace
}  // namespace tolvar
