#pragma once
// Which other processes have a device node open: the answer to "the port is
// busy, but who holds it?".
#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvar {

struct PortHolder {
  pid_t pid = 0;
  std::string name;          // the process's command name (/proc/<pid>/comm)
  bool sameProgram = false;  // another copy of this program
};

// The processes other than this one that have the character device `node`
// open, by process id. Only the processes whose descriptors this user may
// look at are found (all of them for root).
std::vector<PortHolder> FindPortHolders(const std::string& node);

}  // namespace tolvar
