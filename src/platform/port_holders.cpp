/*
 * Finds the other processes that hold a character device by comparing the node's device number
 * (st_rdev) with every descriptor under /proc/<pid>/fd. Each numeric /proc entry except this
 * process is checked with HoldsDevice. A match gets its command name from comm. It is marked as
 * this program when its exe link equals ours, or, when that link cannot be read, when the comm
 * names match. The result is sorted by pid.
 */
#include "platform/port_holders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tolvar {

namespace {

std::string CommandName(const std::string& procEntry) {
  std::string name;
  if (FILE* f = std::fopen((procEntry + "/comm").c_str(), "r")) {
    char buffer[64] = {};
    if (std::fgets(buffer, sizeof buffer, f)) name = buffer;
    std::fclose(f);
  }
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::string ExeOf(const std::string& procEntry) {
  char buffer[4096];
  ssize_t n = readlink((procEntry + "/exe").c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Whether a descriptor of the process at `procEntry` leads to device `rdev`.
bool HoldsDevice(const std::string& procEntry, dev_t rdev) {
  std::string fdFolder = procEntry + "/fd";
  DIR* fds = opendir(fdFolder.c_str());
  if (!fds) return false;  // gone, or not ours to look at
  bool holds = false;
  while (dirent* e = readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    // stat follows the fd link to the open file itself, so a pipe or socket is not a character
    // device and is passed over.
    if (stat((fdFolder + "/" + e->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
      holds = true;
      break;
    }
  }
  closedir(fds);
  return holds;
}

}  // namespace

std::vector<PortHolder> FindPortHolders(const std::string& node) {
  std::vector<PortHolder> holders;
  struct stat target {};
  if (node.empty() || stat(node.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) return holders;
  DIR* proc = opendir("/proc");
  if (!proc) return holders;
  const pid_t self = getpid();
  const std::string ownExe = ExeOf("/proc/self");
  const std::string ownName = CommandName("/proc/self");
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips non-numeric entries such as "self", and this process.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    std::string entry = std::string("/proc/") + e->d_name;
    if (!HoldsDevice(entry, target.st_rdev)) continue;
    PortHolder h;
    h.pid = static_cast<pid_t>(pid);
    h.name = CommandName(entry);
    std::string exe = ExeOf(entry);
    // Another user's exe link is usually unreadable, so the comm names decide then.
    h.sameProgram = exe.empty() ? h.name == ownName : exe == ownExe;
    holders.push_back(h);
  }
  closedir(proc);
  std::sort(holders.begin(), holders.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
  return holders;
}

}  // namespace tolvar
