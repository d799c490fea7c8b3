#include "support/system_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

namespace tolvar::test {

namespace {

// Starts `argv` with standard output into `out` and standard error into
// `out`.err.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out) {
  // O_CLOEXEC keeps these descriptors out of the exec'd program; the dup2 copies onto 1 and 2 do
  // not carry the flag, so they stay open.
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || err < 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Exit code 127 marks a failed redirect or exec; the parent gets no report of it and only
    // notices later, when no output line appears.
    if (dup2(fd, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fd);
  close(err);
  return pid;
}

// Waits until the file holds a whole first line; returns it.
std::string FirstLine(const std::string& path, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = LoadFileText(path);
    // Only a newline-terminated line counts, so a half-written address is never returned early.
    size_t end = text.find('\n');
    if (end != std::string::npos) return text.substr(0, end);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An empty result means timeout, and callers treat "" as failure.
  return "";
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Reaping with waitpid after SIGTERM leaves no zombie behind.
  waitpid(pid, nullptr, 0);
}

}  // namespace

PrivateSystemBus::PrivateSystemBus(bool withLogind) {
  const std::string config = folder_.File("bus.conf");
  const std::string text =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <listen>unix:path=" + folder_.File("system_bus_socket") + "</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n"
      "    <allow own=\"*\"/>\n"
      "    <allow send_destination=\"*\"/>\n"
      "    <allow receive_sender=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";
  if (!SaveFileBytes(config, std::vector<uint8_t>(text.begin(), text.end()))) return;
  // --print-address=1 makes the daemon write its address on descriptor 1, which Spawn redirects
  // into the "address" file.
  daemon_ = Spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, folder_.File("address"));
  address_ = FirstLine(folder_.File("address"), 10);
  if (address_.empty()) return;
  // The variable is set only once the address is known, and env_ restores its old value when the
  // bus is destroyed.
  env_ = std::make_unique<ScopedEnvVar>("DBUS_SYSTEM_BUS_ADDRESS", address_);
  if (withLogind) {
    standin_ = Spawn({TOLVAR_LOGIND_STANDIN, folder_.File("record")}, folder_.File("standin.out"));
    // An early return leaves ok_ false, but the destructor still stops whatever was started.
    if (FirstLine(folder_.File("standin.out"), 10) != "ready") return;
  }
  ok_ = true;
}

PrivateSystemBus::~PrivateSystemBus() {
  Stop(standin_);
  Stop(daemon_);
}

std::vector<std::string> PrivateSystemBus::Record() const {
  std::vector<std::string> lines;
  std::istringstream in(LoadFileText(folder_.File("record")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool PrivateSystemBus::WaitForRecord(const std::string& line, int seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    auto lines = Record();
    // Only a whole line matches, so "release 1" is not found in a record holding only "release
    // 12".
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace tolvar::test
