// Why a port or the data pipe does not open, as the channel keeps it for
// whoever reports the failure: the node, what is wrong, what to do. The
// tests run as root, whom file modes and TIOCEXCL do not keep out: what
// needs another user runs as nobody in a child process.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "link/device_channel.h"
#include "support/other_process.h"
#include "support/pty.h"

namespace tolvar {
namespace {

using test::NodeHolder;
using test::PtyPair;
using test::SerialCommMapFile;

constexpr int kPort = 7;

std::string GoneText(const std::string& node) {
  return node + " is gone: there is no device behind it (the scanner was unplugged, or the port does not exist). "
                "Plug the scanner in and choose its port again.";
}

TEST(PortOpenFailure, NodeThatVanishedOrNeverWasIsGone) {
  PtyPair unplugged;  // its master closed, as when the device goes away
  ASSERT_TRUE(unplugged.Ok());
  const std::string vanished = unplugged.SlavePath();
  unplugged.CloseMaster();
  struct Case {
    const char* name;
    int port;
    std::string explanation;
  };
  SerialCommMapFile map(SerialCommMapFile::Line("a", 7, vanished) +
                        SerialCommMapFile::Line("b", 8, "/dev/ttyTolvarNoSuchNode"));
  const Case cases[] = {
      {"a pty whose master was closed", 7, GoneText(vanished)},
      {"a path that does not exist", 8, GoneText("/dev/ttyTolvarNoSuchNode")},
      {"a COM number without a node", 9,
       "COM9 leads to no device node (the scanner is unplugged, or the port is not there). Plug the scanner in "
       "and choose its port again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceChannel ch;
    EXPECT_EQ(ch.Open(c.port, 115200), 0);
    EXPECT_EQ(ch.openFailure.problem, OpenProblem::Gone);
    EXPECT_EQ(ch.openFailure.explanation, c.explanation);
    // The reason outlives the channel's close, for whoever reports it.
    ch.Close();
    EXPECT_EQ(ch.openFailure.problem, OpenProblem::Gone);
  }
}

TEST(PortOpenFailure, ReasonIsClearedByAnOpenThatWorks) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  SerialCommMapFile map(SerialCommMapFile::Line("a", kPort, "/dev/ttyTolvarNoSuchNode"));
  DeviceChannel ch;
  ASSERT_EQ(ch.Open(kPort, 115200), 0);
  ASSERT_EQ(ch.openFailure.problem, OpenProblem::Gone);
  ASSERT_TRUE(map.Rewrite(SerialCommMapFile::Line("a", kPort, pty.SlavePath())));
  ASSERT_EQ(ch.Open(kPort, 115200), 1);
  EXPECT_EQ(ch.openFailure.problem, OpenProblem::None);
  EXPECT_EQ(ch.openFailure.explanation, "");
}

TEST(PortOpenFailure, PortLockedByAnotherCopyOfTheProgramNamesIt) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  SerialCommMapFile map(SerialCommMapFile::Line("a", kPort, pty.SlavePath()));
  // A copy of this (test) program that took the port as the program does.
  NodeHolder other(pty.SlavePath(), NodeHolder::Lock::ProgramLock);
  ASSERT_TRUE(other.Ok());
  std::string ownName = test::LoadFileText("/proc/self/comm");
  ownName.pop_back();

  DeviceChannel ch;
  EXPECT_EQ(ch.Open(kPort, 115200), 0);
  EXPECT_EQ(ch.openFailure.problem, OpenProblem::Busy);
  EXPECT_EQ(ch.openFailure.explanation, pty.SlavePath() + " is busy: another program holds it: " + ownName +
                                            " (pid " + std::to_string(other.Pid()) +
                                            ", another copy of this program). Close it and try again.");
}

// The data pipe's socket stands in for USB; its reasons come with the pipe's
// state.
class PipeSocketFailure : public ::testing::Test {
 protected:
  void TearDown() override { channel.Close(); }
  OpenFailure PipeFailure() {
    EXPECT_EQ(channel.Open(0, 115200), 1);  // the pipe opens; the device is what is missing
    EXPECT_FALSE(channel.IsPipeReady());
    return channel.PipeFailure();
  }
  test::ScratchFolder folder;
  std::string socketPath = folder.File("pipe.sock");
  test::ScopedEnvVar pipeEnv{"TOLVAR_USB_PIPE", socketPath};
  DeviceChannel channel;
};

TEST_F(PipeSocketFailure, NothingListeningIsGone) {
  OpenFailure f = PipeFailure();
  EXPECT_EQ(f.problem, OpenProblem::Gone);
  EXPECT_EQ(f.explanation,
            "Nothing listens at the data-pipe socket " + socketPath + " (TOLVAR_USB_PIPE): the device is not there.");
}

TEST_F(PipeSocketFailure, SocketOfAnotherUserIsDeniedToNobody) {
  // A listening socket that only root may connect to.
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(chmod(socketPath.c_str(), 0600), 0);
  ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);

  auto seen = test::RunAsNobody([&] {
    OpenFailure f = PipeFailure();
    return std::to_string(static_cast<int>(f.problem)) + " " + f.explanation;
  });
  close(listener);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, std::to_string(static_cast<int>(OpenProblem::Denied)) + " Permission denied on the data-pipe socket " +
                       socketPath + " (TOLVAR_USB_PIPE): this user may not connect to it.");
}

}  // namespace
}  // namespace tolvar
