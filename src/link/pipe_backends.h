#pragma once
// The two real data-pipe backends behind udp_op.
#include <memory>
#include <string>

#include "link/udp_op.h"

namespace tolvar {

// The pipe state of a backend that exists but has no device (yet).
constexpr int PipeNoDevice = 1;

// A Unix-domain stream socket client at `path`: ready while connected, and
// connecting (again) whenever asked for its state while not connected.
std::unique_ptr<PipeBackend> MakeSocketPipe(const std::string& path);

// The scanner's data-pipe mode device on USB (vendor 0x5a7e, product 0x4e12),
// through its first interface with a bulk IN and a bulk OUT endpoint. nullptr
// only when USB cannot be used at all (libusb does not start).
std::unique_ptr<PipeBackend> MakeUsbPipe();

}  // namespace tolvar
