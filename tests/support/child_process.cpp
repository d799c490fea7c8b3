/*
 * Launches a child with fork and execve, building its argument and environment arrays in the
 * parent first: our variables pass through Inherited, then the caller's entries follow.
 * StartChildTo opens one output file and passes it to StartChild for both streams.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace tolvar::test {

namespace {

bool Inherited(const std::string& entry, const std::vector<std::string>& env) {
  // The prefix keeps the '=' so "FOO=" matches only FOO, not FOOBAR; an entry without '=' gives an
  // empty prefix, which any env entry starts with.
  const std::string name = entry.substr(0, entry.find('=') + 1);
  if (std::any_of(env.begin(), env.end(), [&](const std::string& v) { return v.rfind(name, 0) == 0; })) return false;
  // "TOLVAR_" has no '=', so it drops every variable whose name starts with it.
  for (const char* dropped : {"TOLVAR_", "TMPDIR=", "XDG_DATA_HOME=", "DISPLAY=", "WAYLAND_DISPLAY=",
                              "QT_QPA_PLATFORM="}) {
    if (entry.rfind(dropped, 0) == 0) return false;
  }
  return true;
}

}  // namespace

pid_t StartChild(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
                 int outFd, int errFd) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    if (Inherited(*e, env)) environment.push_back(*e);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // _exit leaves the parent's copied buffers and exit handlers alone; 127 reports failed setup.
    if (chdir(cwd.c_str()) != 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(127);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, 0);
    // execve does no PATH search, so args[0] must be a path.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

pid_t StartChildTo(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
                   const std::string& out) {
  // dup2 onto 1 and 2 clears close-on-exec on the copies, so only this descriptor closes at exec.
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const pid_t pid = StartChild(argv, cwd, env, fd, fd);
  close(fd);
  return pid;
}

}  // namespace tolvar::test
