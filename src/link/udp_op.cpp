// The data-pipe library: a table of open pipes keyed by small handles.
#include "link/udp_op.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "link/pipe_backends.h"

namespace {

// One open handle: its backend plus the mutex that serializes calls on it, shared so that a close
// does not destroy it during a running call.
struct Pipe {
  std::mutex mutex;  // one call at a time on a backend
  std::unique_ptr<tolvar::PipeBackend> backend;
};

std::mutex tableMutex;
// Maps handle numbers to pipes; tableMutex guards it, as it does installedFactory.
std::map<int, std::shared_ptr<Pipe>> pipes;
tolvar::PipeBackendFactory installedFactory;

std::shared_ptr<Pipe> FindPipe(int handle) {
  std::lock_guard<std::mutex> lock(tableMutex);
  auto it = pipes.find(handle);
  // The returned copy keeps the pipe alive after the table lock is released, even if close_udp_ex
  // runs meanwhile.
  return it == pipes.end() ? nullptr : it->second;
}

std::unique_ptr<tolvar::PipeBackend> MakeBackend() {
  tolvar::PipeBackendFactory factory;
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    factory = installedFactory;
  }
  // The factory is copied under the lock and called outside it, so creating a backend does not
  // hold the table.
  if (factory) return factory();
  const char* socketPath = std::getenv("TOLVAR_USB_PIPE");
  if (socketPath != nullptr && socketPath[0] != '\0') return tolvar::MakeSocketPipe(socketPath);
  return tolvar::MakeUsbPipe();
}

}  // namespace

// The four arguments are unused. Gives 0 when no backend is made, otherwise the smallest free
// handle from 1 upward: with 1 and 3 open, the next is 2.
int open_udp_ex(int, int, int, int) {
  auto backend = MakeBackend();
  if (!backend) return 0;
  auto pipe = std::make_shared<Pipe>();
  pipe->backend = std::move(backend);
  std::lock_guard<std::mutex> lock(tableMutex);
  int handle = 1;
  while (pipes.count(handle) != 0) ++handle;
  pipes.emplace(handle, std::move(pipe));
  return handle;
}

int get_udp_state_ex(int handle) {
  auto pipe = FindPipe(handle);
  if (!pipe) return 0;
  std::lock_guard<std::mutex> lock(pipe->mutex);
  return pipe->backend->State();
}

int read_udp_ex(uint8_t* buffer, int capacity, int handle, int timeoutMs, int) {
  if (buffer == nullptr || capacity <= 0) return 0;
  auto pipe = FindPipe(handle);
  if (!pipe) return 0;
  std::lock_guard<std::mutex> lock(pipe->mutex);
  int n = pipe->backend->ReadWithin(buffer, capacity, timeoutMs);
  // Caps a backend that reports more bytes than were asked for.
  return std::min(n, capacity);
}

int write_udp_ex(const uint8_t* buffer, int count, int handle) {
  if (buffer == nullptr || count <= 0) return 0;
  auto pipe = FindPipe(handle);
  if (!pipe) return 0;
  std::lock_guard<std::mutex> lock(pipe->mutex);
  return pipe->backend->Write(buffer, count);
}

int wait_udp_ex(int handle, int timeoutMs) {
  auto pipe = FindPipe(handle);
  if (!pipe) return 0;
  std::lock_guard<std::mutex> lock(pipe->mutex);
  return pipe->backend->WaitForInput(timeoutMs) ? 1 : 0;
}

// Gives 0 for an unknown handle and 1 once the handle is out of the table.
int close_udp_ex(int handle) {
  std::shared_ptr<Pipe> pipe;
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = pipes.find(handle);
    if (it == pipes.end()) return 0;
    pipe = std::move(it->second);
    pipes.erase(it);
  }
  // The backend goes when the last call that holds it has returned.
  return 1;
}

namespace tolvar {

OpenFailure PipeProblem(int handle) {
  auto pipe = FindPipe(handle);
  // A handle that is not in the table reports Other.
  if (!pipe) return {OpenProblem::Other, "The USB data pipe is not open."};
  std::lock_guard<std::mutex> lock(pipe->mutex);
  return pipe->backend->Problem();
}

void SetPipeBackendFactory(PipeBackendFactory factory) {
  std::lock_guard<std::mutex> lock(tableMutex);
  installedFactory = std::move(factory);
}

}  // namespace tolvar
