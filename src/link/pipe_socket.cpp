// The data pipe as a Unix-domain stream socket: bytes pass unchanged, the
// pipe is ready while the socket is connected.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "link/pipe_backends.h"
#include "platform/usb_devices.h"

namespace tolvar {

namespace {

// A write that makes no progress for this long gives up (the peer stopped
// reading); whole frames are small next to the socket's buffer.
constexpr int kWriteStallMs = 1000;

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

class SocketPipe final : public PipeBackend {
 public:
  explicit SocketPipe(std::string path) : configured_(std::move(path)), path_(configured_) {}
  ~SocketPipe() override { Disconnect(); }
  SocketPipe(const SocketPipe&) = delete;
  SocketPipe& operator=(const SocketPipe&) = delete;

  int State() override {
    if (fd_ >= 0 && PeerGone()) Disconnect();
    // A lost connection shows as not ready at least once, even when the
    // peer is back at once: the exchange that ran on it is lost.
    if (lost_) {
      lost_ = false;
      return PipeNoDevice;
    }
    if (fd_ < 0) Connect();
    return fd_ >= 0 ? PipeReady : PipeNoDevice;
  }

  OpenFailure Problem() override {
    if (fd_ >= 0) return {};
    const std::string where = "the data-pipe socket " + path_ + " (TOLVAR_USB_PIPE)";
    switch (connectError_) {
      case EACCES:
      case EPERM:
        return {OpenProblem::Denied, "Permission denied on " + where + ": this user may not connect to it."};
      case ENOENT:
      case ECONNREFUSED:
        return {OpenProblem::Gone, "Nothing listens at " + where + ": the device is not there."};
      default:
        return {OpenProblem::Other, "Cannot connect to " + where + ": " + std::strerror(connectError_) + "."};
    }
  }

  int Read(uint8_t* buffer, int capacity) override {
    if (fd_ < 0 || buffer == nullptr || capacity <= 0) return 0;
    for (;;) {
      ssize_t n = recv(fd_, buffer, static_cast<size_t>(capacity), MSG_DONTWAIT);
      if (n > 0) return static_cast<int>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      Disconnect();
      return n == 0 ? 0 : -1;
    }
  }

  bool WaitForInput(int timeoutMs) override {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r == 0) return true;  // the whole time passed
    // A closed peer reports "readable": the caller sleeps instead of spinning.
    return r > 0 && (p.revents & POLLIN) != 0 && !PeerGone();
  }

  int Write(const uint8_t* buffer, int count) override {
    if (fd_ < 0) return -1;
    if (buffer == nullptr || count <= 0) return 0;
    int done = 0;
    int64_t deadline = SteadyMs() + kWriteStallMs;
    while (done < count) {
      ssize_t n = send(fd_, buffer + done, static_cast<size_t>(count - done),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<int>(n);
        deadline = SteadyMs() + kWriteStallMs;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        Disconnect();
        return done > 0 ? done : -1;
      }
      int64_t left = deadline - SteadyMs();
      if (left <= 0) return done;
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left));
    }
    return done;
  }

 private:
  // A folder holds a socket for each device, named by its USB port path:
  // the pinned one's, else the one in data-pipe mode.
  std::string Target() const {
    struct stat st {};
    if (stat(configured_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return configured_;
    std::string at = PinnedUsbPath();
    if (at.empty()) {
      std::vector<UsbDevice> devices;
      ListUsbDevices(devices);
      for (const UsbDevice& d : devices) {
        if (d.path.find("vid_5a7e&pid_4e12") != std::string::npos) {
          at = d.portPath;
          break;
        }
      }
    }
    return configured_ + "/" + at;
  }

  void Connect() {
    path_ = Target();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.empty() || path_.size() >= sizeof(addr.sun_path)) {
      connectError_ = ENAMETOOLONG;
      return;
    }
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      connectError_ = errno;
      return;
    }
    // A Unix socket connects at once or fails (EAGAIN when the listener's
    // backlog is full: try again at the next state poll).
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      connectError_ = errno;
      close(fd);
      return;
    }
    fd_ = fd;
  }

  void Disconnect() {
    if (fd_ >= 0) {
      close(fd_);
      lost_ = true;
    }
    fd_ = -1;
  }

  // The peer closed (end of stream) or the socket failed. Bytes still queued
  // keep the pipe up until they are read.
  bool PeerGone() {
    uint8_t b;
    for (;;) {
      ssize_t n = recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return false;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

  const std::string configured_;
  std::string path_;  // the socket tried last
  int fd_ = -1;
  bool lost_ = false;  // the connection went since the last state poll
  int connectError_ = ENOENT;  // why the last connect failed
};

}  // namespace

std::unique_ptr<PipeBackend> MakeSocketPipe(const std::string& path) {
  return std::make_unique<SocketPipe>(path);
}

}  // namespace tolvar
