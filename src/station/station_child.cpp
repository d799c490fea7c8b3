/*
 * Spawns one child with posix_spawn, sending its stdout to a non-blocking pipe and its stderr to a
 * file in its folder. The constructor leaves pid_ and out_ at -1 when it fails. TakeLines drains
 * the pipe into partial_ and splits off the complete lines. Ended reaps the child with WNOHANG and
 * keeps the code, so Signal and the destructor leave a reaped pid alone.
 */
#include "station/station_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tolvar {

StationChild::StationChild(const std::vector<std::string>& argv, const std::string& folder,
                           const std::vector<std::string>& env) {
  int pipeFds[2];
  // Without a pipe the child is never started, and Started() is false.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  const int err = open((folder + "/run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

  std::vector<std::string> environment(env);
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // name keeps its '=', so "HOME=" does not match "HOMEDIR=". An entry in env with the same name
    // replaces the inherited one.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& mine : env) replaced = replaced || mine.compare(0, name.size(), name) == 0;
    if (!replaced) environment.push_back(entry);
  }
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The station holds Ctrl-C for itself; its runs must hear it.
  sigset_t none;
  sigemptyset(&none);
  // The child starts with an empty mask and default handlers for SIGINT, SIGTERM and SIGPIPE,
  // whatever the station holds or ignores.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end makes reads reach end of file once the child exits.
  close(pipeFds[1]);
  if (err >= 0) close(err);
  out_ = pipeFds[0];
  fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  if (pid_ <= 0) {
    close(out_);
    out_ = -1;
  }
}

StationChild::~StationChild() {
  if (pid_ > 0 && !code_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

std::vector<std::string> StationChild::TakeLines() {
  std::vector<std::string> lines;
  char chunk[8192];
  while (out_ >= 0) {
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n > 0) {
      partial_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // EAGAIN means there is nothing more for now. A zero read or any other error closes the pipe.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    close(out_);  // the child closed its standard output
    out_ = -1;
  }
  // A trailing piece with no newline stays in partial_ until the next call.
  for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
    lines.push_back(partial_.substr(0, end));
    partial_.erase(0, end + 1);
  }
  return lines;
}

std::optional<int> StationChild::Ended() {
  if (code_ || pid_ <= 0) return code_;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return code_;
}

void StationChild::Signal(int sig) {
  if (pid_ > 0 && !code_) kill(pid_, sig);
}

}  // namespace tolvar
