// The termios serial port. Only <asm/termbits.h> is used for the terminal
// settings: it clashes with <termios.h>, and termios2 is what sets any
// integer baud rate (BOTHER).
#include "link/serial_port.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "link/termios_port.h"
#include "platform/port_map.h"

namespace tolvar {

namespace {

// Write time limits are waits in the kernel (poll), so they are measured on
// the steady clock, not the process clock.
int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

class TermiosSerialPort final : public SerialPort {
 public:
  explicit TermiosSerialPort(int fd) : fd_(fd) {}
  ~TermiosSerialPort() override {
    // An exclusive flag left set would keep the next opener out while any
    // other descriptor of the tty stays open.
    ioctl(fd_, TIOCNXCL);
    close(fd_);
  }
  TermiosSerialPort(const TermiosSerialPort&) = delete;
  TermiosSerialPort& operator=(const TermiosSerialPort&) = delete;

  int Waiting() override {
    int n = 0;
    if (ioctl(fd_, FIONREAD, &n) != 0) return -1;
    if (n > 0) return n;
    // An empty queue may be a tty whose device went away: it never says so
    // through FIONREAD, only through poll.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return -1;
    return 0;
  }

  int Read(uint8_t* buffer, int count) override {
    if (buffer == nullptr || count <= 0) return 0;
    for (;;) {
      ssize_t n = read(fd_, buffer, static_cast<size_t>(count));
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return -1;  // end of file: the tty was hung up
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;  // EIO, ENXIO, ENODEV: the device is gone
    }
  }

  bool WaitForInput(int timeoutMs) override {
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r == 0) return true;  // the whole time passed
    // A hung-up or failing tty reports "readable" with nothing to read: the
    // caller sleeps instead of spinning.
    return r > 0 && (p.revents & POLLIN) != 0 && Waiting() > 0;
  }

  int Write(const uint8_t* buffer, int count, int timeoutMs) override {
    if (buffer == nullptr || count <= 0) return 0;
    int done = 0;
    int64_t deadline = SteadyMs() + (timeoutMs > 0 ? timeoutMs : 0);
    while (done < count) {
      ssize_t n = write(fd_, buffer + done, static_cast<size_t>(count - done));
      if (n > 0) {
        done += static_cast<int>(n);
        deadline = SteadyMs() + (timeoutMs > 0 ? timeoutMs : 0);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      int64_t left = deadline - SteadyMs();
      if (left <= 0) return done;
      pollfd p{fd_, POLLOUT, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno != EINTR) return -1;
      if (r > 0 && !(p.revents & POLLOUT) && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
    }
    return done;
  }

 private:
  int fd_;
};

bool Configure(int fd, int baudRate) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  // Raw bytes both ways, as cfmakeraw does, and no software flow control.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // 8 data bits, no parity, no hardware flow control; the stop bits stay.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = static_cast<speed_t>(baudRate);
  t.c_ospeed = static_cast<speed_t>(baudRate);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &t) != 0) return false;
  // DTR and RTS on. A pseudo-terminal has no modem lines and refuses this.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);
  return true;
}

std::mutex openerMutex;
SerialPortOpener installedOpener;

}  // namespace

std::unique_ptr<SerialPort> OpenTermiosPort(const std::string& devicePath, int baudRate, OpenFailure* why) {
  auto fail = [&](int fd, int error) -> std::unique_ptr<SerialPort> {
    if (fd >= 0) close(fd);
    if (why) *why = SerialOpenFailure(devicePath, error);
    return nullptr;
  };
  if (devicePath.empty() || baudRate <= 0) return fail(-1, EINVAL);
  int fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(-1, errno);
  // TIOCEXCL does not stop root; the advisory lock does, between our openers.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(fd, errno);
  if (ioctl(fd, TIOCEXCL) != 0) return fail(fd, errno);
  if (!Configure(fd, baudRate)) {
    int error = errno;
    ioctl(fd, TIOCNXCL);
    return fail(fd, error);
  }
  return std::make_unique<TermiosSerialPort>(fd);
}

std::unique_ptr<SerialPort> OpenSerialPort(int port, int baudRate, OpenFailure* why) {
  SerialPortOpener opener;
  {
    std::lock_guard<std::mutex> lock(openerMutex);
    opener = installedOpener;
  }
  if (opener) return opener(port, baudRate);
  std::string node = DevicePathForPort(port);
  if (node.empty()) {
    if (why) *why = NoNodeForPort(port);
    return nullptr;
  }
  return OpenTermiosPort(node, baudRate, why);
}

void SetSerialPortOpener(SerialPortOpener opener) {
  std::lock_guard<std::mutex> lock(openerMutex);
  installedOpener = std::move(opener);
}

}  // namespace tolvar
