#include "link/device_channel.h"

#include <algorithm>

#include "link/udp_op.h"
#include "platform/clock.h"

namespace tolvar {

std::atomic<int> usbPipeHandle{0};
std::atomic<int> usbPipeOpen{0};

namespace {

constexpr int kBlockWriteLimitMs = 250;
constexpr int kByteWriteLimitMs = 1000;
constexpr int kDrainChunk = 32;

// The pipe when it is ready, else 0.
int ReadyPipe() {
  int pipe = usbPipeHandle.load();
  return get_udp_state_ex(pipe) == PipeReady ? pipe : 0;
}

// Whole buffer in one pipe write; the library's result is not looked at.
int PipeWrite(const uint8_t* buffer, int count) {
  int pipe = ReadyPipe();
  if (pipe == 0) return 0;
  write_udp_ex(buffer, count, pipe);
  return count;
}

}  // namespace

DeviceChannel::~DeviceChannel() { Close(); }

void DeviceChannel::Clear() {
  handle.reset();
  isOpen = 0;
  openFailure = {};
}

int DeviceChannel::Open(int port, int baudRate) {
  if (isOpen) return 1;
  openFailure = {};
  if (port == 0) {
    if (usbPipeHandle.load() == 0) {
      int pipe = open_udp_ex(0, 0, 0, 0);
      usbPipeHandle.store(pipe);
      if (pipe == 0) {
        openFailure = {OpenProblem::Other,
                       "The USB data pipe cannot be opened: USB cannot be used on this machine (libusb did not "
                       "start)."};
        return 0;
      }
    }
    usbPipeOpen.store(1);
    return 1;
  }
  handle = OpenSerialPort(port, baudRate, &openFailure);
  if (!handle) {
    if (openFailure.problem == OpenProblem::None) openFailure.problem = OpenProblem::Other;
    return 0;
  }
  isOpen = 1;
  return 1;
}

constexpr int kMaxDrainBytes = 64 * 1024;

int DeviceChannel::Close() {
  if (usbPipeOpen.load()) {
    int pipe = usbPipeHandle.load();
    if (pipe != 0) close_udp_ex(pipe);
    usbPipeOpen.store(0);
    usbPipeHandle.store(0);
  }
  if (isOpen && handle) {
    // Whatever the device still sent must not reach the next user of the
    // port; a device that never falls silent must not hold the close for ever.
    uint8_t scrap[kDrainChunk];
    for (int drained = 0; drained < kMaxDrainBytes;) {
      int n = Read(scrap, kDrainChunk);
      if (n <= 0) break;
      drained += n;
    }
  }
  handle.reset();
  isOpen = 0;
  return 1;
}

int DeviceChannel::Read(uint8_t* buffer, int maxCount) {
  if (usbPipeOpen.load()) {
    if (buffer == nullptr || maxCount <= 0) return 0;
    int pipe = ReadyPipe();
    if (pipe == 0) return 0;
    int n = read_udp_ex(buffer, maxCount, pipe, 10, 1);
    return n > 0 ? std::min(n, maxCount) : 0;
  }
  if (!isOpen || !handle || buffer == nullptr || maxCount <= 0) {
    SleepMs(1);
    return 0;
  }
  int waiting = handle->Waiting();
  if (waiting == 0) {
    SleepUntilInput(1);
    return 0;
  }
  if (waiting < 0) {
    SleepMs(1);
    return 0;
  }
  int n = handle->Read(buffer, std::min(waiting, maxCount));
  if (n < 0) {
    SleepMs(1);
    return 0;
  }
  return std::min(n, maxCount);
}

int DeviceChannel::WriteBlock(const uint8_t* buffer, int count) {
  if (buffer == nullptr || count <= 0) return 0;
  if (usbPipeOpen.load()) return PipeWrite(buffer, count);
  if (!isOpen || !handle) return 0;
  // Only a write that the port took whole counts; a stalled or failed one
  // reports nothing sent.
  return handle->Write(buffer, count, kBlockWriteLimitMs) == count ? count : 0;
}

int DeviceChannel::WriteBytes(const uint8_t* buffer, int count) {
  if (buffer == nullptr || count <= 0) return 0;
  if (usbPipeOpen.load()) return PipeWrite(buffer, count);
  if (!isOpen || !handle) return 0;
  int written = 0;
  while (written < count && handle->Write(buffer + written, 1, kByteWriteLimitMs) == 1) ++written;
  return written;
}

void DeviceChannel::SleepUntilInput(int ms) {
  if (ms > 0 && ProcessClock().IsReal()) {
    if (usbPipeOpen.load()) {
      int pipe = usbPipeHandle.load();
      if (pipe != 0 && wait_udp_ex(pipe, ms) != 0) return;
    } else if (isOpen && handle && handle->WaitForInput(ms)) {
      return;
    }
  }
  SleepMs(ms);
}

bool DeviceChannel::IsPipeReady() {
  int pipe = usbPipeHandle.load();
  return pipe != 0 && get_udp_state_ex(pipe) == PipeReady;
}

OpenFailure DeviceChannel::PipeFailure() { return PipeProblem(usbPipeHandle.load()); }

}  // namespace tolvar
