#include "support/other_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace tolvar::test {

namespace {

bool BecomeNobody() { return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0; }

// Reads from `fd` until end of file, or (with `one`) the first byte, or
// `timeoutMs`; false on the time limit.
bool ReadToEnd(int fd, std::string& out, int timeoutMs, bool one = false) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buffer, static_cast<size_t>(n));
    if (one) return true;
  }
}

}  // namespace

NodeHolder::NodeHolder(const std::string& node, Lock lock, const std::string& name, bool asNobody) {
  std::string program;
  if (!name.empty()) {
    // A link named like the program it plays: the kernel takes the command
    // name from the path that is run.
    program = folder_.File(name);
    if (chmod(folder_.path().c_str(), 0755) != 0 || symlink("/bin/sleep", program.c_str()) != 0) return;
  } else if (asNobody) {
    return;
  }
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // Only system calls from here on: the test program may have threads.
    close(ready[0]);
    if (asNobody && !BecomeNobody()) _exit(1);
    int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);  // kept across exec
    if (fd < 0) _exit(1);
    if (lock == Lock::ProgramLock && flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
    if (lock != Lock::None && ioctl(fd, TIOCEXCL) != 0) _exit(1);
    if (write(ready[1], "h", 1) != 1) _exit(1);
    if (!program.empty()) {
      execv(program.c_str(), argv);
      _exit(1);
    }
    for (;;) pause();
  }
  close(ready[1]);
  // The byte says it holds the node; the end of the pipe comes with the
  // exec, after which it runs under its name.
  std::string got;
  ok_ = pid_ > 0 && ReadToEnd(ready[0], got, 5000, program.empty()) && got == "h";
  close(ready[0]);
  if (ok_ && !program.empty()) {
    std::string comm = LoadFileText("/proc/" + std::to_string(pid_) + "/comm");
    ok_ = comm == name + "\n";
  }
}

NodeHolder::~NodeHolder() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::optional<std::string> RunAsNobody(const std::function<std::string()>& body, int timeoutMs) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (!BecomeNobody()) _exit(1);
    std::string text = body();
    for (size_t done = 0; done < text.size();) {
      ssize_t n = write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  bool ended = ReadToEnd(out[0], text, timeoutMs);
  close(out[0]);
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace tolvar::test
