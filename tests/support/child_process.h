#pragma once
// Starting the built program or the virtual scanner as a child process, for
// the end-to-end tests and the benchmarks.
#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvar::test {

// Starts `argv` (a path first) in `cwd`. The child gets our environment
// without what a run must not inherit (the program's TOLVAR_ hooks, TMPDIR,
// XDG_DATA_HOME, a display), then `env` (NAME=value entries, which replace
// ours of the same name); standard input from /dev/null, standard output to
// `outFd`, standard error to `errFd`. The child's id, or -1.
pid_t StartChild(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
                 int outFd, int errFd);

// The same, standard output and standard error both to the file `out`.
pid_t StartChildTo(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
                   const std::string& out);

}  // namespace tolvar::test
