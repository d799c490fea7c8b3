#include "sim/adapters/pty_adapter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/adapters/pty_line.h"

namespace tolvar::sim {

namespace {

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepRealMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  ok = std::fclose(f) == 0 && ok;
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) std::remove(tmp.c_str());
  return ok;
}

bool ReplaceOwnLines(const std::string& path, const std::string& owner, const std::string& lines) {
  const int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return false;
  flock(lock, LOCK_EX);
  std::string kept;
  if (FILE* in = std::fopen(path.c_str(), "rb")) {
    char line[4096];
    const std::string tail = "\t" + owner;
    while (std::fgets(line, sizeof line, in)) {
      std::string text = line;
      std::string bare = text;
      while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
      if (bare.size() >= tail.size() && bare.compare(bare.size() - tail.size(), tail.size(), tail) == 0) continue;
      kept += text;
    }
    std::fclose(in);
  }
  const bool ok = WriteFileAtomically(path, kept + lines);
  flock(lock, LOCK_UN);
  close(lock);
  return ok;
}

PtyAdapter::PtyAdapter(VirtualScanner& scanner, PtyOptions options)
    : scanner_(scanner), options_(std::move(options)) {
  if (options_.deviceName.empty()) options_.deviceName = "\\Device\\com0com" + std::to_string(options_.comPort);
}

PtyAdapter::~PtyAdapter() { Stop(); }

std::string PtyAdapter::SerialCommLine() const {
  return options_.deviceName + "\tCOM" + std::to_string(options_.comPort) + "\t" + slavePath_ +
         (options_.usbPath.empty() ? "" : "\t" + options_.usbPath) + "\n";
}

bool PtyAdapter::Start(std::string* error) {
  auto fail = [&](const char* what) {
    if (error != nullptr) *error = std::string(what) + ": " + std::strerror(errno);
    if (master_ >= 0) close(master_);
    master_ = -1;
    return false;
  };
  if (thread_.joinable()) return true;
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return fail("posix_openpt");
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) return fail("unlockpt");
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) return fail("ptsname");
  slavePath_ = name;
  // Raw before anyone opens it, so nothing is echoed back to the device.
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail("open slave");
  bool raw = PtyMakeRaw(slave, 9600);
  close(slave);
  if (!raw) return fail("set raw");
  int flags = fcntl(master_, F_GETFL);
  if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl");
  // Plugged in on USB, the scanner has a tty only in its USB COM mode.
  const bool tty = options_.usbPath.empty() || scanner_.UsbModeAt(SteadyMs()) == kUsbCom;
  if (!options_.serialCommFile.empty() && !WriteHookFile(options_.serialCommFile, tty ? SerialCommLine() : "")) {
    return fail("write serial-port map");
  }
  WriteUsbDevices(scanner_.UsbModeAt(SteadyMs()));
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void PtyAdapter::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (master_ >= 0) close(master_);
  master_ = -1;
}

std::vector<uint8_t> PtyAdapter::Written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

void PtyAdapter::Unplug() { scanner_.Unplug(SteadyMs()); }

void PtyAdapter::PlugIn() { scanner_.PlugIn(SteadyMs()); }

void PtyAdapter::WriteUsbDevices(int mode) {
  if (options_.usbDevicesFile.empty()) return;
  std::string path = UsbDevicePath(mode, options_.usbSerial);
  if (!path.empty() && !options_.usbPath.empty()) path += "\t" + options_.usbPath;
  WriteHookFile(options_.usbDevicesFile, path.empty() ? std::string() : path + "\n");
  // On USB its tty comes and goes with the USB COM mode, as the kernel's does.
  if (!options_.usbPath.empty() && !options_.serialCommFile.empty()) {
    WriteHookFile(options_.serialCommFile, mode == kUsbCom ? SerialCommLine() : "");
  }
}

bool PtyAdapter::WriteHookFile(const std::string& path, const std::string& lines) {
  if (options_.usbPath.empty()) return WriteFileAtomically(path, lines);
  return ReplaceOwnLines(path, options_.usbPath, lines);
}

void PtyAdapter::Loop() {
  bool open = false;
  int rate = 0;
  int lastMode = INT_MIN;
  bool plugged = true;
  std::vector<uint8_t> pending;  // answers the slave has not taken yet
  auto openLine = [&](int64_t now) {
    open = true;
    rate = PtyLineRate(master_);
    scanner_.SetHostRate(rate, now);
  };
  // Answers already due go out at the old rate; later ones at the new.
  auto followRate = [&](int64_t now) {
    int nowRate = PtyLineRate(master_);
    if (nowRate == rate) return;
    std::vector<uint8_t> due;
    scanner_.Poll(now, due);
    pending.insert(pending.end(), due.begin(), due.end());
    scanner_.SetHostRate(nowRate, now);
    rate = nowRate;
  };
  while (!stop_) {
    int64_t now = SteadyMs();
    int mode = scanner_.UsbModeAt(now);
    if (mode != lastMode) {
      WriteUsbDevices(mode);
      lastMode = mode;
    }
    if (scanner_.Plugged() != plugged) {
      // Unplugged, the port leaves the map; plugged in again, it is back. (On
      // USB the USB mode above already says so.)
      plugged = !plugged;
      if (options_.usbPath.empty() && !options_.serialCommFile.empty()) {
        WriteHookFile(options_.serialCommFile, plugged ? SerialCommLine() : std::string());
      }
    }
    if (scanner_.Gone()) {
      // The device went away: so does the port.
      close(master_);
      master_ = -1;
      hostRate_ = 0;
      closed_ = true;
      WriteUsbDevices(kUsbAbsent);
      // Its tty goes with it, where the files say where it was plugged in.
      if (!options_.usbPath.empty() && !options_.serialCommFile.empty()) {
        ReplaceOwnLines(options_.serialCommFile, options_.usbPath, "");
      }
      return;
    }

    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, 1);
    now = SteadyMs();
    bool hangup = r > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
    std::vector<uint8_t> in;
    if (r > 0 && (p.revents & POLLIN) != 0) {
      uint8_t buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) {
        in.assign(buf, buf + n);
      } else if (n < 0 && errno == EIO) {
        hangup = true;
      }
    }
    if (!in.empty() && !open) {
      // Bytes from a slave that opened and closed between two looks.
      openLine(now);
    }
    if (!in.empty()) {
      // The program sets the rate before it writes: take it with the bytes.
      followRate(now);
      scanner_.Receive(in.data(), in.size(), now);
      if (tap_) tap_(true, in.data(), in.size());
      std::lock_guard<std::mutex> lock(mutex_);
      written_.insert(written_.end(), in.begin(), in.end());
    }
    if (hangup) {
      if (open) {
        std::vector<uint8_t> lost;
        scanner_.Poll(now, lost);
        scanner_.SetHostRate(0, now);
        open = false;
        rate = 0;
        hostRate_ = 0;
        pending.clear();
      }
      // No slave open: the master reports a hangup at once, so wait here.
      SleepRealMs(2);
      continue;
    }
    if (!open) {
      openLine(now);
    } else {
      followRate(now);
    }
    hostRate_ = rate;
    scanner_.Poll(now, pending);
    size_t done = 0;
    while (done < pending.size()) {
      ssize_t n = write(master_, pending.data() + done, pending.size() - done);
      if (n > 0) {
        if (tap_) tap_(false, pending.data() + done, static_cast<size_t>(n));
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // the slave's queue is full; the rest goes next time
      }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(done));
  }
}

}  // namespace tolvar::sim
