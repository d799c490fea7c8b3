#pragma once
// Other processes for the tests of ports that cannot be opened: one that
// holds a device node (as ModemManager, a terminal program or another copy
// of the program would), and code run as the user nobody (the tests run as
// root, whom neither file modes nor TIOCEXCL keep out).
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "support/temp_files.h"

namespace tolvar::test {

constexpr uid_t kNobody = 65534;

class NodeHolder {
 public:
  enum class Lock {
    None,          // merely has the node open
    Exclusive,     // TIOCEXCL, as ModemManager and terminal programs set it
    ProgramLock,   // flock and TIOCEXCL, the lock the program takes on a port
  };
  // Opens `node` and takes `lock`, then stays until the object goes. With a
  // `name`, it then runs /bin/sleep under that command name (its own
  // program, not a copy of ours); without one it stays a copy of the test
  // program. `asNobody`: as the user nobody (needs a `name`, so that nobody
  // may look at its descriptors).
  NodeHolder(const std::string& node, Lock lock, const std::string& name = "", bool asNobody = false);
  ~NodeHolder();
  NodeHolder(const NodeHolder&) = delete;
  NodeHolder& operator=(const NodeHolder&) = delete;

  // It holds the node (and runs under its name).
  bool Ok() const { return ok_; }
  pid_t Pid() const { return pid_; }

 private:
  ScratchFolder folder_;  // the command name's link to /bin/sleep
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Runs `body` in a child process as the user nobody and returns the text it
// returned; nothing when the child could not become nobody, crashed or took
// longer than `timeoutMs` (it is killed then). Files the body needs must be
// readable by nobody.
std::optional<std::string> RunAsNobody(const std::function<std::string()>& body, int timeoutMs = 20000);

}  // namespace tolvar::test
