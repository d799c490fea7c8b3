// termios2 from <asm/termbits.h> only: it clashes with <termios.h> (and so
// with openpty's <pty.h>), hence the pty is made with posix_openpt.
#include "support/pty.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace tolvar::test {

namespace {

int64_t SteadyMs() {
  using namespace std::chrono;
  // Steady clock, so deadlines do not move when the wall clock is changed.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// TCGETS2 returns the termios2 record, whose c_ispeed and c_ospeed hold the rates as plain
// numbers.
bool GetSettings(int fd, struct termios2* t) { return ioctl(fd, TCGETS2, t) == 0; }

}  // namespace

PtyPair::PtyPair() {
  // Nonblocking, so WriteMaster and ReadMaster see EAGAIN and poll rather than hang.
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m < 0) return;
  char name[128];
  // The slave node cannot be opened until grantpt and unlockpt have run; ptsname_r gives its path.
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof(name)) != 0) {
    close(m);
    return;
  }
  int s = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s < 0) {
    close(m);
    return;
  }
  // Raw from the start, so nothing is echoed or translated before the code
  // under test sets the line up.
  struct termios2 t {};
  // If the settings cannot be read, the pair is still kept with the kernel's default settings and
  // Ok() is still true.
  if (GetSettings(s, &t)) {
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    // 8 data bits, no parity, receiver on, modem lines ignored.
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8 | CREAD | CLOCAL;
    ioctl(s, TCSETS2, &t);
  }
  // Stored only here, so any earlier failure leaves Ok() false with nothing left open.
  master_ = m;
  slave_ = s;
  slavePath_ = name;
}

PtyPair::~PtyPair() {
  if (slave_ >= 0) close(slave_);
  // CloseMaster sets master_ to -1, so an earlier call does not close it twice.
  CloseMaster();
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

bool PtyPair::WriteMaster(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  int64_t deadline = SteadyMs() + 2000;
  // An empty vector returns true at once; once the master is closed, a non-empty vector returns
  // false.
  while (done < bytes.size() && master_ >= 0) {
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    // Gives up after 2 s of real time without room; between tries it waits up to 10 ms for
    // POLLOUT.
    if (SteadyMs() > deadline) return false;
    pollfd p{master_, POLLOUT, 0};
    poll(&p, 1, 10);
  }
  return done == bytes.size();
}

std::vector<uint8_t> PtyPair::ReadMaster(size_t atLeast, int timeoutMs) {
  std::vector<uint8_t> out;
  int64_t deadline = SteadyMs() + timeoutMs;
  for (;;) {
    uint8_t buf[4096];
    ssize_t n = master_ >= 0 ? read(master_, buf, sizeof(buf)) : -1;
    // Keeps reading while bytes come, even past `atLeast`, so the result holds all that was there.
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      continue;
    }
    // With atLeast 0 it returns what was immediately readable; if fewer than atLeast come, it
    // returns what it has at the deadline.
    if (out.size() >= atLeast || SteadyMs() >= deadline) return out;
    pollfd p{master_, POLLIN, 0};
    poll(&p, 1, 5);
  }
}

int PtyPair::SlaveQueued() const {
  int n = 0;
  return ioctl(slave_, FIONREAD, &n) == 0 ? n : -1;
}

bool PtyPair::WaitSlaveQueued(int count, int timeoutMs) const {
  int64_t deadline = SteadyMs() + timeoutMs;
  // Polls every 1 ms of real time.
  while (SlaveQueued() < count) {
    if (SteadyMs() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // True only on an exact count: waiting for 3 when 5 are queued gives false.
  return SlaveQueued() == count;
}

PtyLineSettings PtyPair::Settings() const {
  PtyLineSettings s;
  struct termios2 t {};
  // The master's terminal calls act on the slave's settings.
  if (!GetSettings(master_, &t)) return s;
  s.outputRate = static_cast<long>(t.c_ospeed);
  s.inputRate = static_cast<long>(t.c_ispeed);
  switch (t.c_cflag & CSIZE) {
    case CS5: s.dataBits = 5; break;
    case CS6: s.dataBits = 6; break;
    case CS7: s.dataBits = 7; break;
    // CS8 and any other value count as 8.
    default: s.dataBits = 8; break;
  }
  s.parity = (t.c_cflag & PARENB) != 0;
  s.twoStopBits = (t.c_cflag & CSTOPB) != 0;
  s.hardwareFlow = (t.c_cflag & CRTSCTS) != 0;
  s.softwareFlow = (t.c_iflag & (IXON | IXOFF)) != 0;
  // Raw only when every listed flag is clear.
  s.raw = (t.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (t.c_oflag & OPOST) == 0 &&
          (t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP)) == 0;
  s.local = (t.c_cflag & CLOCAL) != 0;
  s.receiver = (t.c_cflag & CREAD) != 0;
  return s;
}

bool PtyPair::SetTwoStopBits(bool on) {
  struct termios2 t {};
  if (!GetSettings(slave_, &t)) return false;
  if (on) {
    t.c_cflag |= CSTOPB;
  } else {
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  }
  return ioctl(slave_, TCSETS2, &t) == 0;
}

bool PtyPair::MakeCooked() {
  struct termios2 t {};
  if (!GetSettings(slave_, &t)) return false;
  // Unlike the constructor's raw setup, this also turns on 7 bits with parity and clears CLOCAL.
  t.c_iflag = ICRNL | IXON | IXANY | IMAXBEL;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB | CLOCAL)) | CS7 | PARENB | CREAD;
  return ioctl(slave_, TCSETS2, &t) == 0;
}

}  // namespace tolvar::test
