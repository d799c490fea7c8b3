// The data pipe: udp_op handles, the socket backend as the device channel
// sees it, and the USB backend without a device.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "link/device_channel.h"
#include "link/udp_op.h"
#include "platform/clock.h"
#include "support/pty.h"

namespace tolvar {
namespace {

using test::PtyPair;
using test::ScopedEnvVar;
using test::SerialCommMapFile;

int64_t RealMs() { return RealClock().NowMs(); }

// The device end of the pipe socket, served from the test's own thread.
class PipeServer {
 public:
  explicit PipeServer(std::string path) : path_(std::move(path)) {}
  ~PipeServer() {
    Drop();
    StopListening();
  }

  bool Listen() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           listen(listener_, 4) == 0;
  }
  void StopListening() {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    unlink(path_.c_str());
  }
  // Takes the next connection; false when none comes within `timeoutMs`.
  bool Accept(int timeoutMs = 2000) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    Drop();
    conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // Another connection is waiting to be taken.
  bool Pending() {
    pollfd p{listener_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  void Drop() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
  }
  bool Send(const std::vector<uint8_t>& bytes) {
    return send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Waits up to `timeoutMs` for `count` bytes.
  std::vector<uint8_t> Receive(size_t count, int timeoutMs = 2000) {
    std::vector<uint8_t> got;
    auto deadline = RealMs() + timeoutMs;
    while (got.size() < count && RealMs() < deadline) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, 10) != 1) continue;
      uint8_t buf[4096];
      ssize_t n = recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  // The client closed its end.
  bool PeerClosed(int timeoutMs = 2000) {
    pollfd p{conn_, POLLIN, 0};
    uint8_t b;
    return poll(&p, 1, timeoutMs) == 1 && recv(conn_, &b, 1, 0) == 0;
  }

 private:
  std::string path_;
  int listener_ = -1;
  int conn_ = -1;
};

class SocketPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/pipe-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    env_ = std::make_unique<ScopedEnvVar>("TOLVAR_USB_PIPE", dir_ + "/pipe");
    server_ = std::make_unique<PipeServer>(dir_ + "/pipe");
  }
  void TearDown() override {
    DeviceChannel().Close();  // ends any pipe a failed test left open
    server_.reset();
    env_.reset();
    rmdir(dir_.c_str());
  }

  // Polls the channel until `count` bytes came (the socket delivers at once,
  // but the test must not depend on it).
  static std::vector<uint8_t> ReadSome(DeviceChannel& ch, int maxCount, size_t count) {
    std::vector<uint8_t> got;
    auto deadline = RealMs() + 2000;
    while (got.size() < count && RealMs() < deadline) {
      uint8_t buf[256];
      int n = ch.Read(buf, std::min<int>(maxCount, sizeof buf));
      if (n > 0) {
        got.insert(got.end(), buf, buf + n);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return got;
  }

  std::string dir_;
  std::unique_ptr<ScopedEnvVar> env_;
  std::unique_ptr<PipeServer> server_;
};

TEST_F(SocketPipe, ReadyOnlyWhileConnected) {
  DeviceChannel ch;
  ASSERT_EQ(ch.Open(0, 115200), 1);  // no device yet is still a pipe
  EXPECT_NE(usbPipeHandle.load(), 0);
  EXPECT_FALSE(ch.IsPipeReady());

  ASSERT_TRUE(server_->Listen());
  EXPECT_TRUE(ch.IsPipeReady());
  ASSERT_TRUE(server_->Accept());
  EXPECT_TRUE(ch.IsPipeReady());

  // The device goes away.
  EXPECT_FALSE(ch.DeviceGone());
  server_->StopListening();
  server_->Drop();
  EXPECT_FALSE(ch.IsPipeReady());
  EXPECT_TRUE(ch.DeviceGone());
  uint8_t b = 1;
  EXPECT_EQ(ch.WriteBlock(&b, 1), 0);
  EXPECT_EQ(ch.WriteBytes(&b, 1), 0);
  EXPECT_EQ(ch.Read(&b, 1), 0);

  // And comes back: the same handle connects again.
  ASSERT_TRUE(server_->Listen());
  EXPECT_TRUE(ch.IsPipeReady());
  EXPECT_TRUE(server_->Accept());
}

TEST_F(SocketPipe, BytesPassBothWays) {
  ASSERT_TRUE(server_->Listen());
  DeviceChannel ch;
  ASSERT_EQ(ch.Open(0, 115200), 1);
  ASSERT_TRUE(ch.IsPipeReady());
  ASSERT_TRUE(server_->Accept());

  uint8_t buf[16];
  auto t0 = RealMs();
  EXPECT_EQ(ch.Read(buf, sizeof buf), 0);  // nothing there: at once
  EXPECT_LT(RealMs() - t0, 500);

  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  ASSERT_TRUE(server_->Send(all));
  EXPECT_EQ(ReadSome(ch, 100, 256), all);  // in pieces of at most 100

  EXPECT_EQ(ch.WriteBlock(all.data(), 256), 256);
  EXPECT_EQ(server_->Receive(256), all);
  EXPECT_EQ(ch.WriteBytes(all.data(), 10), 10);
  EXPECT_EQ(server_->Receive(10), std::vector<uint8_t>(all.begin(), all.begin() + 10));

  // Data sent just before the device left can still be read.
  ASSERT_TRUE(server_->Send({1, 2, 3}));
  server_->Drop();
  server_->StopListening();
  EXPECT_EQ(ReadSome(ch, 16, 3), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(ch.IsPipeReady());
}

// A connection that ends (socket EOF) is the device gone, even when the
// library could connect again at once: what ran on it is lost. Bytes from
// the device clear it.
TEST_F(SocketPipe, LostConnectionIsTheDeviceGoneUntilTheDeviceTalksAgain) {
  ASSERT_TRUE(server_->Listen());
  DeviceChannel ch;
  ASSERT_EQ(ch.Open(0, 115200), 1);
  ASSERT_TRUE(ch.IsPipeReady());
  ASSERT_TRUE(server_->Accept());
  uint8_t b;
  EXPECT_EQ(ch.Read(&b, 1), 0);
  EXPECT_FALSE(ch.DeviceGone());

  server_->Drop();  // still listening
  auto deadline = RealMs() + 2000;
  while (!ch.DeviceGone() && RealMs() < deadline) EXPECT_EQ(ch.Read(&b, 1), 0);
  EXPECT_TRUE(ch.DeviceGone());

  ASSERT_TRUE(ch.IsPipeReady());  // connected again
  ASSERT_TRUE(server_->Accept());
  EXPECT_TRUE(ch.DeviceGone());
  ASSERT_TRUE(server_->Send({0x3C}));
  EXPECT_EQ(ReadSome(ch, 1, 1), std::vector<uint8_t>{0x3C});
  EXPECT_FALSE(ch.DeviceGone());
}

TEST_F(SocketPipe, OneHandleForAllChannelsUntilAnyCloses) {
  ASSERT_TRUE(server_->Listen());
  DeviceChannel a, b, bystander;
  ASSERT_EQ(a.Open(0, 115200), 1);
  int first = usbPipeHandle.load();
  ASSERT_EQ(b.Open(0, 9600), 1);
  EXPECT_EQ(usbPipeHandle.load(), first);
  EXPECT_TRUE(b.IsPipeReady());
  ASSERT_TRUE(server_->Accept());
  EXPECT_FALSE(server_->Pending());  // one connection only

  // A channel that never opened anything ends the pipe for all.
  EXPECT_EQ(bystander.Close(), 1);
  EXPECT_EQ(usbPipeOpen.load(), 0);
  EXPECT_EQ(usbPipeHandle.load(), 0);
  EXPECT_TRUE(server_->PeerClosed());
  EXPECT_FALSE(a.IsPipeReady());
  EXPECT_EQ(get_udp_state_ex(first), 0);  // the old handle is gone

  // The next open makes a new pipe, which connects anew.
  ASSERT_EQ(a.Open(0, 115200), 1);
  EXPECT_NE(usbPipeHandle.load(), 0);
  EXPECT_EQ(usbPipeOpen.load(), 1);
  EXPECT_TRUE(a.IsPipeReady());
  EXPECT_TRUE(server_->Accept());
}

TEST_F(SocketPipe, SerialChannelsUseThePipeWhileItIsOpen) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  SerialCommMapFile map(SerialCommMapFile::Line("com0com10", 7, pty.SlavePath()));
  ASSERT_TRUE(server_->Listen());
  DeviceChannel pipe, com;
  ASSERT_EQ(pipe.Open(0, 115200), 1);
  ASSERT_EQ(com.Open(7, 115200), 1);
  ASSERT_TRUE(com.IsPipeReady());
  ASSERT_TRUE(server_->Accept());

  std::vector<uint8_t> hello{'h', 'i'};
  EXPECT_EQ(com.WriteBlock(hello.data(), 2), 2);
  EXPECT_EQ(server_->Receive(2), hello);
  EXPECT_TRUE(pty.ReadMaster(1, 50).empty());

  ASSERT_TRUE(pty.WriteMaster({0xEE}));
  ASSERT_TRUE(pty.WaitSlaveQueued(1, 2000));
  ASSERT_TRUE(server_->Send({0x42}));
  EXPECT_EQ(ReadSome(com, 16, 1), std::vector<uint8_t>{0x42});

  // Closing the COM channel ends the pipe, then drains its own port.
  com.Close();
  EXPECT_EQ(usbPipeOpen.load(), 0);
  EXPECT_EQ(pty.SlaveQueued(), 0);
}

TEST(PipeLibrary, UnknownHandlesAreHarmless) {
  uint8_t buf[4] = {1, 2, 3, 4};
  for (int h : {0, -1, 77}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(get_udp_state_ex(h), 0);
    EXPECT_EQ(read_udp_ex(buf, sizeof buf, h, 10, 1), 0);
    EXPECT_LE(write_udp_ex(buf, sizeof buf, h), 0);
    EXPECT_EQ(close_udp_ex(h), 0);
  }
}

// An in-process device for the handle rules.
class CountingBackend final : public PipeBackend {
 public:
  explicit CountingBackend(int* live) : live_(live) { ++*live_; }
  ~CountingBackend() override { --*live_; }
  int State() override { return PipeReady; }
  int Read(uint8_t* buffer, int capacity) override {
    // Claims more than it was given room for; the library must not pass that on.
    std::memset(buffer, 0x11, static_cast<size_t>(capacity));
    return capacity + 5;
  }
  int Write(const uint8_t*, int count) override { return count; }

 private:
  int* live_;
};

TEST(PipeLibrary, HandlesAreSmallDistinctAndFreedOnClose) {
  int live = 0;
  SetPipeBackendFactory([&live] { return std::make_unique<CountingBackend>(&live); });
  int a = open_udp_ex(0, 0, 0, 0);
  int b = open_udp_ex(0, 0, 0, 0);
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  EXPECT_NE(a, b);
  EXPECT_LE(std::max(a, b), 2);
  EXPECT_EQ(live, 2);
  uint8_t buf[4];
  EXPECT_EQ(read_udp_ex(buf, sizeof buf, a, 10, 1), 4);
  EXPECT_EQ(close_udp_ex(a), 1);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(get_udp_state_ex(a), 0);
  EXPECT_EQ(get_udp_state_ex(b), PipeReady);
  EXPECT_EQ(close_udp_ex(b), 1);
  EXPECT_EQ(live, 0);
  SetPipeBackendFactory(nullptr);
}

// The handle table is shared by every thread of the process (the device
// model may run on its own thread); run under ThreadSanitizer this shows the
// table's locking.
TEST(PipeLibrary, HandlesFromSeveralThreadsStayDistinct) {
  std::atomic<int> live{0};
  SetPipeBackendFactory([&live] {
    struct Counted final : PipeBackend {
      explicit Counted(std::atomic<int>* l) : live(l) { ++*live; }
      ~Counted() override { --*live; }
      int State() override { return PipeReady; }
      int Read(uint8_t*, int) override { return 0; }
      int Write(const uint8_t*, int count) override { return count; }
      std::atomic<int>* live;
    };
    return std::make_unique<Counted>(&live);
  });
  constexpr int kThreads = 4;
  std::vector<int> handles(kThreads);
  std::atomic<int> started{0}, ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++started;
      while (started.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < 200; ++round) {
        int h = open_udp_ex(0, 0, 0, 0);
        uint8_t b = 7;
        if (get_udp_state_ex(h) != PipeReady || write_udp_ex(&b, 1, h) != 1) h = -1;
        read_udp_ex(&b, 1, h, 10, 1);
        if (round < 199) close_udp_ex(h);
        else handles[static_cast<size_t>(t)] = h;
      }
      ++ready;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ready.load(), kThreads);
  EXPECT_EQ(live.load(), kThreads);
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(handles, (std::vector<int>{1, 2, 3, 4}));
  for (int h : handles) EXPECT_EQ(close_udp_ex(h), 1);
  EXPECT_EQ(live.load(), 0);
  SetPipeBackendFactory(nullptr);
}

TEST(PipeLibrary, OpenFailureLeavesThePipeClosed) {
  SetPipeBackendFactory([] { return std::unique_ptr<PipeBackend>(); });
  DeviceChannel ch;
  EXPECT_EQ(ch.Open(0, 115200), 0);
  EXPECT_EQ(usbPipeOpen.load(), 0);
  EXPECT_EQ(usbPipeHandle.load(), 0);
  SetPipeBackendFactory(nullptr);
}

TEST(PipeLibrary, UsbBackendWithoutADevice) {
  ScopedEnvVar noSocket("TOLVAR_USB_PIPE", "", true);
  int h = open_udp_ex(0, 0, 0, 0);
  // 0 only where USB cannot be used at all (no usbfs in a container).
  if (h != 0) {
    EXPECT_NE(get_udp_state_ex(h), PipeReady);
    EXPECT_NE(get_udp_state_ex(h), PipeReady);  // looks again, still nothing
    uint8_t buf[64];
    EXPECT_EQ(read_udp_ex(buf, sizeof buf, h, 10, 1), 0);
    EXPECT_LE(write_udp_ex(buf, sizeof buf, h), 0);
    EXPECT_EQ(close_udp_ex(h), 1);
  }
  DeviceChannel ch;
  int opened = ch.Open(0, 115200);
  EXPECT_EQ(opened, h != 0 ? 1 : 0);
  EXPECT_FALSE(ch.IsPipeReady());
  uint8_t b = 0;
  EXPECT_EQ(ch.Read(&b, 1), 0);
  EXPECT_EQ(ch.WriteBlock(&b, 1), 0);
  ch.Close();
  EXPECT_EQ(usbPipeHandle.load(), 0);
}

}  // namespace
}  // namespace tolvar
