// The device channel on real pseudo-terminals, and its serial rules against a
// scripted port.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <numeric>

#include "link/device_channel.h"
#include "platform/clock.h"
#include "support/pty.h"

namespace tolvar {
namespace {

using test::PtyPair;
using test::SerialCommMapFile;

constexpr int kPort = 7;
constexpr int kOtherPort = 8;
constexpr int kMissingPort = 9;

int64_t RealMs() { return RealClock().NowMs(); }

std::vector<uint8_t> Bytes(int n, int first = 0) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), static_cast<uint8_t>(first));
  return v;
}

class PtyChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.Ok());
    ASSERT_TRUE(other.Ok());
    map = std::make_unique<SerialCommMapFile>(
        SerialCommMapFile::Line("com0com10", kPort, pty.SlavePath()) +
        SerialCommMapFile::Line("com0com11", kOtherPort, other.SlavePath()) +
        SerialCommMapFile::Line("gone", kMissingPort, "/dev/pts/no-such-node"));
  }

  PtyPair pty;
  PtyPair other;
  std::unique_ptr<SerialCommMapFile> map;
};

TEST_F(PtyChannel, ReadTakesAtMostMaxCountAndLeavesTheRest) {
  DeviceChannel ch;
  ASSERT_EQ(ch.Open(kPort, 115200), 1);
  ASSERT_TRUE(pty.WriteMaster(Bytes(10, 0x30)));
  ASSERT_TRUE(pty.WaitSlaveQueued(10, 2000));

  uint8_t buf[64] = {};
  EXPECT_EQ(ch.Read(buf, 1), 1);
  EXPECT_EQ(buf[0], 0x30);
  EXPECT_EQ(pty.SlaveQueued(), 9);
  ASSERT_EQ(ch.Read(buf, sizeof buf), 9);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 9), Bytes(9, 0x31));
  EXPECT_EQ(ch.Read(buf, sizeof buf), 0);
}

TEST_F(PtyChannel, EveryByteValuePassesUnchangedBothWays) {
  // CR, LF, XON/XOFF, ^C, DEL and the rest: the line must be raw.
  auto all = Bytes(256);
  ASSERT_TRUE(pty.MakeCooked());
  DeviceChannel ch;
  ASSERT_EQ(ch.Open(kPort, 115200), 1);

  EXPECT_EQ(ch.WriteBlock(all.data(), 256), 256);
  EXPECT_EQ(pty.ReadMaster(256, 2000), all);
  EXPECT_EQ(ch.WriteBytes(all.data(), 256), 256);
  EXPECT_EQ(pty.ReadMaster(256, 2000), all);

  ASSERT_TRUE(pty.WriteMaster(all));
  ASSERT_TRUE(pty.WaitSlaveQueued(256, 2000));
  std::vector<uint8_t> got(300);
  ASSERT_EQ(ch.Read(got.data(), 300), 256);
  got.resize(256);
  EXPECT_EQ(got, all);
}

TEST_F(PtyChannel, ReadThatFindsNothingSleepsOneMillisecond) {
  VirtualClock clock(0);
  ScopedProcessClock use(clock);
  uint8_t buf[8];

  DeviceChannel closed;
  EXPECT_EQ(closed.Read(buf, sizeof buf), 0);
  EXPECT_EQ(clock.NowMs(), 1);

  DeviceChannel idle;
  ASSERT_EQ(idle.Open(kPort, 9600), 1);
  EXPECT_EQ(idle.Read(buf, sizeof buf), 0);
  EXPECT_EQ(clock.NowMs(), 2);
}

TEST_F(PtyChannel, CloseReadsUnreadInputAway) {
  DeviceChannel ch;
  ASSERT_EQ(ch.Open(kPort, 115200), 1);
  ASSERT_TRUE(pty.WriteMaster(Bytes(200)));
  ASSERT_TRUE(pty.WaitSlaveQueued(200, 2000));

  EXPECT_EQ(ch.Close(), 1);
  EXPECT_EQ(ch.isOpen, 0);
  EXPECT_EQ(ch.handle, nullptr);
  EXPECT_EQ(pty.SlaveQueued(), 0);
  EXPECT_EQ(ch.Close(), 1);  // closed already: nothing to do
}

TEST_F(PtyChannel, OpenFailsOnMissingOrHeldPortsAndSucceedsOnceReleased) {
  DeviceChannel missing, unmapped, zeroRate;
  EXPECT_EQ(missing.Open(kMissingPort, 115200), 0);
  EXPECT_EQ(missing.isOpen, 0);
  EXPECT_EQ(unmapped.Open(42, 115200), 0);
  EXPECT_EQ(zeroRate.Open(kPort, 0), 0);

  DeviceChannel first, second;
  ASSERT_EQ(first.Open(kPort, 115200), 1);
  EXPECT_EQ(second.Open(kPort, 115200), 0);
  EXPECT_EQ(second.isOpen, 0);
  first.Close();
  EXPECT_EQ(second.Open(kPort, 115200), 1);
}

TEST_F(PtyChannel, DestroyingAChannelReleasesItsPort) {
  {
    DeviceChannel first;
    ASSERT_EQ(first.Open(kPort, 115200), 1);
  }
  DeviceChannel second;
  EXPECT_EQ(second.Open(kPort, 115200), 1);
}

TEST_F(PtyChannel, OpenSetsTheLineUp) {
  for (int rate : {9600, 115200, 57600, 14400, 256000}) {
    SCOPED_TRACE(rate);
    ASSERT_TRUE(pty.MakeCooked());
    DeviceChannel ch;
    ASSERT_EQ(ch.Open(kPort, rate), 1);
    auto s = pty.Settings();
    EXPECT_EQ(s.outputRate, rate);
    EXPECT_EQ(s.inputRate, rate);
    EXPECT_EQ(s.dataBits, 8);
    EXPECT_FALSE(s.parity);
    EXPECT_FALSE(s.hardwareFlow);
    EXPECT_FALSE(s.softwareFlow);
    EXPECT_TRUE(s.raw);
    EXPECT_TRUE(s.local);
    EXPECT_TRUE(s.receiver);
  }
}

TEST_F(PtyChannel, OpenKeepsTheStopBits) {
  for (bool two : {true, false}) {
    SCOPED_TRACE(two);
    ASSERT_TRUE(pty.SetTwoStopBits(two));
    DeviceChannel ch;
    ASSERT_EQ(ch.Open(kPort, 115200), 1);
    EXPECT_EQ(pty.Settings().twoStopBits, two);
  }
}

TEST_F(PtyChannel, OpenOnAnOpenChannelKeepsTheFirstPort) {
  DeviceChannel ch;
  ASSERT_EQ(ch.Open(kPort, 115200), 1);
  EXPECT_EQ(ch.Open(kOtherPort, 9600), 1);
  EXPECT_EQ(pty.Settings().outputRate, 115200);

  uint8_t b = 0x5A;
  EXPECT_EQ(ch.WriteBlock(&b, 1), 1);
  EXPECT_EQ(pty.ReadMaster(1, 2000), std::vector<uint8_t>{0x5A});
  // The other port was never taken.
  DeviceChannel another;
  EXPECT_EQ(another.Open(kOtherPort, 9600), 1);
}

TEST_F(PtyChannel, WriteBlockGivesUpWhenThePortTakesNothingFor250Ms) {
  DeviceChannel ch;
  ASSERT_EQ(ch.Open(kPort, 115200), 1);
  // Far more than the pty buffers while nobody reads the master.
  std::vector<uint8_t> big(1 << 20, 0x55);
  auto t0 = RealMs();
  EXPECT_EQ(ch.WriteBlock(big.data(), static_cast<int>(big.size())), 0);
  auto took = RealMs() - t0;
  EXPECT_GE(took, 245);
  EXPECT_LT(took, 5000);
}

// Descriptors of this process open on the device that `fd` is open on (the
// node's name goes when the pty is hung up; the device number stays).
int DescriptorsLike(int fd) {
  struct stat want {};
  if (fstat(fd, &want) != 0) return -1;
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (stat(entry.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == want.st_rdev) ++n;
  }
  return n;
}

// Closing the master hangs the slave up, as unplugging a USB serial device
// does to its tty: the channel says the device is gone and lets go of the
// node at once, whether a read or a write finds out.
TEST_F(PtyChannel, HangUpMeansTheDeviceIsGoneAndThePortIsLetGo) {
  for (bool readFirst : {true, false}) {
    SCOPED_TRACE(readFirst ? "read" : "write");
    PtyPair line;
    ASSERT_TRUE(line.Ok());
    SerialCommMapFile lineMap(SerialCommMapFile::Line("com0com12", kPort, line.SlavePath()));
    DeviceChannel ch;
    ASSERT_EQ(ch.Open(kPort, 115200), 1);
    ASSERT_EQ(DescriptorsLike(line.SlaveFd()), 2);  // the pty's own and the channel's
    uint8_t buf[8];
    EXPECT_EQ(ch.Read(buf, sizeof buf), 0);
    EXPECT_FALSE(ch.DeviceGone());  // nothing yet is not gone

    line.CloseMaster();
    auto data = Bytes(16);
    if (readFirst) {
      EXPECT_EQ(ch.Read(buf, sizeof buf), 0);
    } else {
      EXPECT_EQ(ch.WriteBlock(data.data(), 16), 0);
    }
    EXPECT_TRUE(ch.DeviceGone());
    EXPECT_EQ(ch.isOpen, 0);
    EXPECT_EQ(DescriptorsLike(line.SlaveFd()), 1);
    EXPECT_EQ(ch.WriteBytes(data.data(), 16), 0);
    EXPECT_EQ(ch.Read(buf, sizeof buf), 0);
    EXPECT_TRUE(ch.DeviceGone());
    EXPECT_EQ(ch.Close(), 1);
    EXPECT_FALSE(ch.DeviceGone());
  }
}

// A port that takes what its script says, to pin the channel's own rules.
class ScriptedPort final : public SerialPort {
 public:
  struct Script {
    int waiting = 0;      // Waiting() result
    int readResult = 0;   // Read() result when >= 0 would be a count
    int takeLimit = 1 << 30;  // bytes the port takes before it stalls
    bool writeError = false;  // error once the limit is reached
    std::vector<int> timeouts;
    std::vector<uint8_t> taken;
  };
  explicit ScriptedPort(Script* s) : s_(s) {}
  int Waiting() override { return s_->waiting; }
  int Read(uint8_t* buffer, int count) override {
    if (s_->readResult <= 0) return s_->readResult;
    int n = std::min(count, s_->readResult);
    std::fill(buffer, buffer + n, 0xAB);
    return n;
  }
  int Write(const uint8_t* buffer, int count, int timeoutMs) override {
    s_->timeouts.push_back(timeoutMs);
    int room = s_->takeLimit - static_cast<int>(s_->taken.size());
    int n = std::min(count, std::max(room, 0));
    s_->taken.insert(s_->taken.end(), buffer, buffer + n);
    if (n < count && s_->writeError) return -1;
    return n;
  }

 private:
  Script* s_;
};

class ScriptedChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSerialPortOpener([this](int, int) { return std::make_unique<ScriptedPort>(&script); });
    ASSERT_EQ(ch.Open(3, 115200), 1);
  }
  void TearDown() override {
    script.waiting = 0;
    ch.Close();
    SetSerialPortOpener(nullptr);
  }
  ScriptedPort::Script script;
  DeviceChannel ch;
};

TEST_F(ScriptedChannel, WriteOutcomes) {
  struct Case {
    const char* name;
    int takeLimit;
    bool writeError;
    int block;  // WriteBlock of 10
    int bytes;  // WriteBytes of 10
  };
  const Case cases[] = {
      {"all taken", 1 << 30, false, 10, 10},
      {"stalls after 4", 4, false, 0, 4},
      {"fails after 4", 4, true, 0, 4},
      {"fails at once", 0, true, 0, 0},
  };
  auto data = Bytes(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.takeLimit = c.takeLimit;
    script.writeError = c.writeError;
    script.taken.clear();
    script.timeouts.clear();
    EXPECT_EQ(ch.WriteBlock(data.data(), 10), c.block);
    ASSERT_FALSE(script.timeouts.empty());
    EXPECT_EQ(script.timeouts[0], 250);
    // A failed write means the device is gone: the port is let go.
    EXPECT_EQ(ch.DeviceGone(), c.writeError);
    EXPECT_EQ(ch.isOpen, c.writeError ? 0 : 1);

    ch.Close();
    ASSERT_EQ(ch.Open(3, 115200), 1);
    script.taken.clear();
    script.timeouts.clear();
    EXPECT_EQ(ch.WriteBytes(data.data(), 10), c.bytes);
    EXPECT_EQ(script.taken, std::vector<uint8_t>(data.begin(), data.begin() + c.bytes));
    // One byte per call, each with its own second; none after the stop.
    EXPECT_EQ(script.timeouts, std::vector<int>(static_cast<size_t>(std::min(c.bytes + 1, 10)), 1000));
    EXPECT_EQ(ch.DeviceGone(), c.writeError);
    ch.Close();
    ASSERT_EQ(ch.Open(3, 115200), 1);
  }
}

TEST_F(ScriptedChannel, ReadsThatFindNothingSleepOneMillisecond) {
  struct Case {
    const char* name;
    int waiting;
    int readResult;
    bool gone;
  };
  const Case cases[] = {
      {"nothing waiting", 0, 0, false},
      {"port error", -1, 0, true},
      {"read error", 5, -1, true},
  };
  VirtualClock clock(0);
  ScopedProcessClock use(clock);
  uint8_t buf[8];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.waiting = c.waiting;
    script.readResult = c.readResult;
    auto t0 = clock.NowMs();
    EXPECT_EQ(ch.Read(buf, sizeof buf), 0);
    EXPECT_EQ(clock.NowMs() - t0, 1);
    // A port error is a device that went away: the port is let go, and the
    // next reads sleep instead of asking the dead port again.
    EXPECT_EQ(ch.DeviceGone(), c.gone);
    EXPECT_EQ(ch.isOpen, c.gone ? 0 : 1);
    EXPECT_EQ(ch.handle == nullptr, c.gone);
    t0 = clock.NowMs();
    EXPECT_EQ(ch.Read(buf, sizeof buf), 0);
    EXPECT_EQ(clock.NowMs() - t0, 1);
    // Opening afresh forgets it.
    ch.Close();
    EXPECT_FALSE(ch.DeviceGone());
    ASSERT_EQ(ch.Open(3, 115200), 1);
  }
  script.waiting = 5;
  script.readResult = 5;
  auto t0 = clock.NowMs();
  EXPECT_EQ(ch.Read(buf, 3), 3);  // never more than asked
  EXPECT_EQ(clock.NowMs(), t0);   // data: no sleep
}

}  // namespace
}  // namespace tolvar
