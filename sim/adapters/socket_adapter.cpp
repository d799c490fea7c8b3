/*
 * Serves a VirtualScanner's data pipe on a Unix stream socket in real time. Start only checks that
 * the path fits and launches the thread. Loop listens only while the scanner reports its pipe
 * ready and accepts one client at a time. It feeds what the client sends to the scanner, records
 * it for Written and the tap, and sends back whatever the scanner emits. Stop joins the thread
 * before CloseAll because Loop owns the descriptors while it runs.
 */
#include "sim/adapters/socket_adapter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tolvar::sim {

namespace {

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

SocketAdapter::SocketAdapter(VirtualScanner& scanner, std::string path) : scanner_(scanner), path_(std::move(path)) {}

SocketAdapter::~SocketAdapter() { Stop(); }

bool SocketAdapter::Start(std::string* error) {
  if (thread_.joinable()) return true;
  sockaddr_un addr{};
  // The path plus its terminating NUL must fit in sun_path, since Listen copies size + 1 bytes.
  if (path_.empty() || path_.size() >= sizeof addr.sun_path) {
    if (error != nullptr) *error = "socket path empty or too long: " + path_;
    return false;
  }
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void SocketAdapter::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  CloseAll();
}

std::vector<uint8_t> SocketAdapter::Written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

bool SocketAdapter::Listen() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  // Removes a leftover socket file so bind does not fail with the address in use.
  unlink(path_.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return false;
  }
  listen_ = fd;
  return true;
}

void SocketAdapter::CloseAll() {
  if (client_ >= 0) close(client_);
  client_ = -1;
  connected_ = false;
  if (listen_ >= 0) {
    close(listen_);
    unlink(path_.c_str());
  }
  listen_ = -1;
}

void SocketAdapter::Loop() {
  while (!stop_) {
    int64_t now = SteadyMs();
    // While the pipe is not ready, output is drained into a discard buffer so nothing piles up for
    // a later client.
    if (!scanner_.PipeReady(now)) {
      // No pipe device: nobody can connect, and a connected host loses it.
      CloseAll();
      std::vector<uint8_t> lost;
      scanner_.Poll(now, lost, Link::Pipe);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // A failed Listen is retried every 10 ms.
    if (listen_ < 0 && !Listen()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (client_ < 0) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 1) > 0) {
        client_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        connected_ = client_ >= 0;
      }
      // With no client yet, the scanner's pipe output is discarded rather than saved for whoever
      // connects.
      if (client_ < 0) {
        std::vector<uint8_t> lost;
        scanner_.Poll(SteadyMs(), lost, Link::Pipe);
        continue;
      }
    }
    pollfd p{client_, POLLIN, 0};
    int r = poll(&p, 1, 1);
    now = SteadyMs();
    if (r > 0) {
      uint8_t buf[8192];
      ssize_t n = recv(client_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        scanner_.Receive(buf, static_cast<size_t>(n), now, Link::Pipe);
        if (tap_) tap_(true, buf, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mutex_);
        written_.insert(written_.end(), buf, buf + n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(client_);  // the host closed its pipe
        client_ = -1;
        connected_ = false;
        continue;
      }
    }
    std::vector<uint8_t> out;
    scanner_.Poll(now, out, Link::Pipe);
    size_t done = 0;
    // A full socket buffer is retried for up to one second, waiting up to 5 ms each time for
    // POLLOUT. After the deadline or any other error, the client is dropped and the rest of out is
    // lost.
    int64_t deadline = SteadyMs() + 1000;
    while (done < out.size() && client_ >= 0) {
      ssize_t n = send(client_, out.data() + done, out.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        if (tap_) tap_(false, out.data() + done, static_cast<size_t>(n));
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && SteadyMs() < deadline) {
        pollfd w{client_, POLLOUT, 0};
        poll(&w, 1, 5);
      } else {
        close(client_);
        client_ = -1;
        connected_ = false;
      }
    }
  }
}

}  // namespace tolvar::sim
