#pragma once
// One silent run the station started for one scanner: a child process whose
// standard output (JSON Lines) comes back through a pipe, line by line.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvar {

class StationChild {
 public:
  // Starts `argv` in `folder` with `env` added to the station's environment,
  // standard error into `folder`/run.err, and no signal held.
  StationChild(const std::vector<std::string>& argv, const std::string& folder, const std::vector<std::string>& env);
  ~StationChild();  // a child still running is killed
  StationChild(const StationChild&) = delete;
  StationChild& operator=(const StationChild&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The read end of its standard output, for poll(); -1 once it closed.
  int Fd() const { return out_; }
  // The complete lines that arrived since the last call.
  std::vector<std::string> TakeLines();
  // Its exit code once it has ended (-1 for a signal); nothing while it runs.
  std::optional<int> Ended();
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string partial_;
  std::optional<int> code_;
};

}  // namespace tolvar
