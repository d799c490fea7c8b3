#pragma once
// The USB data-pipe library: five calls, one pipe per handle. Handles are
// small non-zero integers; 0 means "no pipe".
#include <cstdint>
#include <functional>
#include <memory>

#include "link/open_failure.h"

// State 2: a device is connected and the pipe may be read and written.
constexpr int PipeReady = 2;

int open_udp_ex(int a, int b, int c, int d);
int get_udp_state_ex(int handle);
int read_udp_ex(uint8_t* buffer, int capacity, int handle, int timeoutMs, int flags);
int write_udp_ex(const uint8_t* buffer, int count, int handle);
int close_udp_ex(int handle);
// Waits in real time until the pipe has input or `timeoutMs` has passed:
// 1 when it did, 0 at once when the pipe cannot wait so (the caller sleeps).
int wait_udp_ex(int handle, int timeoutMs);

namespace tolvar {

// What a pipe handle talks to: USB (libusb), the TOLVAR_USB_PIPE socket, or a
// test's in-process device.
class PipeBackend {
 public:
  virtual ~PipeBackend() = default;
  virtual int State() = 0;                               // PipeReady or another value
  virtual int Read(uint8_t* buffer, int capacity) = 0;   // prompt; bytes, 0 or negative when none
  virtual int Write(const uint8_t* buffer, int count) = 0;
  // Read that may wait up to `timeoutMs` for the first bytes (a USB transfer
  // needs a time limit); by default the prompt Read.
  virtual int ReadWithin(uint8_t* buffer, int capacity, int timeoutMs) {
    (void)timeoutMs;
    return Read(buffer, capacity);
  }
  // Waits until input is waiting or `timeoutMs` has passed; true when it
  // did, false at once when this backend cannot wait so.
  virtual bool WaitForInput(int timeoutMs) {
    (void)timeoutMs;
    return false;
  }
  // Why the last State() was not PipeReady; nothing known by default.
  virtual OpenFailure Problem() { return {}; }
};

// Why the pipe of `handle` is not ready, as its backend says.
OpenFailure PipeProblem(int handle);

// Test seam: replaces the backend that open_udp_ex creates (an empty function
// restores the choice between the socket and USB).
using PipeBackendFactory = std::function<std::unique_ptr<PipeBackend>()>;
void SetPipeBackendFactory(PipeBackendFactory factory);

}  // namespace tolvar
