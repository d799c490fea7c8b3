#pragma once
// A system bus of the test's own: a dbus-daemon started with our config,
// named by DBUS_SYSTEM_BUS_ADDRESS while it lives, with (unless told not to)
// the logind stand-in (tests/support/logind) serving on it.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_files.h"

namespace tolvar::test {

class PrivateSystemBus {
 public:
  explicit PrivateSystemBus(bool withLogind = true);  // check Ok()
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Address() const { return address_; }
  // The stand-in's record: "inhibit <n> <signature> <what>|<who>|<why>|<mode>"
  // a call, "release <n>" a lock that went.
  std::vector<std::string> Record() const;
  // Waits (real time, the stand-in sees a closed lock on its own) until the
  // record holds `line`.
  bool WaitForRecord(const std::string& line, int seconds = 10) const;

 private:
  ScratchFolder folder_;
  pid_t daemon_ = -1, standin_ = -1;
  std::string address_;
  std::unique_ptr<ScopedEnvVar> env_;
  bool ok_ = false;
};

}  // namespace tolvar::test
