/*
 * Carries bytes to the scanner over a serial port or over the process-wide USB data pipe. Open
 * with port 0 opens the pipe once and shares it through the two globals; any other port opens a
 * serial handle. While usbPipeOpen is set, Read, the writes and SleepUntilInput use the pipe
 * whatever port the channel opened. A failing serial port (SerialGone) or a once-ready pipe that
 * stops being ready sets deviceGone_, and a later pipe read that returns bytes clears it.
 */
#include "link/device_channel.h"

#include <algorithm>

#include "link/udp_op.h"
#include "platform/clock.h"

namespace tolvar {

// Zero means no pipe yet. Close resets both globals, so one channel's Close ends pipe use for
// every channel.
std::atomic<int> usbPipeHandle{0};
std::atomic<int> usbPipeOpen{0};

namespace {

// Serial write limits: one whole block gets 250 ms, while WriteBytes gives each single byte 1000
// ms.
constexpr int kBlockWriteLimitMs = 250;
constexpr int kByteWriteLimitMs = 1000;
// Close drains leftover input in 32-byte reads for at most about 200 ms.
constexpr int kDrainChunk = 32;
constexpr int kCloseDrainLimitMs = 200;

}  // namespace

DeviceChannel::~DeviceChannel() { Close(); }

void DeviceChannel::Clear() {
  handle.reset();
  isOpen = 0;
  deviceGone_ = false;
  pipeWasReady_ = false;
  openFailure = {};
}

int DeviceChannel::Open(int port, int baudRate) {
  // An open serial port is kept as it is; its failure record and gone flag are not reset.
  if (isOpen) return 1;
  deviceGone_ = false;
  pipeWasReady_ = false;
  openFailure = {};
  if (port == 0) {
    // The pipe is opened at most once per process and later Opens reuse it; a failed open stores
    // 0, so the next Open tries again.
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
    // isOpen stays 0 on this path; the pipe flag alone routes I/O.
    usbPipeOpen.store(1);
    return 1;
  }
  handle = OpenSerialPort(port, baudRate, &openFailure);
  if (!handle) {
    // A failed open always carries a problem other than None, even if the opener left it unset.
    if (openFailure.problem == OpenProblem::None) openFailure.problem = OpenProblem::Other;
    return 0;
  }
  isOpen = 1;
  return 1;
}

int DeviceChannel::Close() {
  if (usbPipeOpen.load()) {
    int pipe = usbPipeHandle.load();
    if (pipe != 0) close_udp_ex(pipe);
    usbPipeOpen.store(0);
    usbPipeHandle.store(0);
  }
  if (isOpen && handle) {
    // Whatever the device still sent must not reach the next user of the
    // port; a device that never falls silent must not hold the close (and a
    // stopped worker) for long.
    const int64_t start = NowMs();
    uint8_t scrap[kDrainChunk];
    // Stops on the first empty read or after 200 ms; a failing read calls SerialGone, which also
    // ends the loop.
    while (Read(scrap, kDrainChunk) > 0 && NowMs() - start < kCloseDrainLimitMs) {
    }
  }
  handle.reset();
  isOpen = 0;
  deviceGone_ = false;
  pipeWasReady_ = false;
  return 1;
}

void DeviceChannel::SerialGone() {
  deviceGone_ = true;
  handle.reset();
  isOpen = 0;
}

int DeviceChannel::PipeState() {
  int state = get_udp_state_ex(usbPipeHandle.load());
  // Ready, ready, then not ready marks the device gone; a pipe that was never ready does not.
  if (state == PipeReady) {
    pipeWasReady_ = true;
  } else if (pipeWasReady_) {
    deviceGone_ = true;
  }
  return state;
}

int DeviceChannel::Read(uint8_t* buffer, int maxCount) {
  if (usbPipeOpen.load()) {
    if (buffer == nullptr || maxCount <= 0) return 0;
    if (PipeState() != PipeReady) return 0;
    int n = read_udp_ex(buffer, maxCount, usbPipeHandle.load(), 10, 1);
    if (n <= 0) return 0;
    deviceGone_ = false;
    // Guards against the library reporting more bytes than were asked for.
    return std::min(n, maxCount);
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
  // A negative waiting count is treated like a failed read, so the port is let go.
  int n = waiting > 0 ? handle->Read(buffer, std::min(waiting, maxCount)) : -1;
  if (n < 0) {
    SerialGone();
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
  int n = handle->Write(buffer, count, kBlockWriteLimitMs);
  if (n < 0) SerialGone();
  // A partial write counts as nothing: 100 of 128 bytes returns 0.
  return n == count ? count : 0;
}

int DeviceChannel::WriteBytes(const uint8_t* buffer, int count) {
  if (buffer == nullptr || count <= 0) return 0;
  if (usbPipeOpen.load()) return PipeWrite(buffer, count);
  if (!isOpen || !handle) return 0;
  int written = 0;
  while (written < count) {
    // Stops at the first byte not taken and returns those sent, e.g. 3 of 5.
    int n = handle->Write(buffer + written, 1, kByteWriteLimitMs);
    if (n < 0) SerialGone();
    if (n != 1) break;
    ++written;
  }
  return written;
}

// Whole buffer in one pipe write; the library's result is not looked at.
int DeviceChannel::PipeWrite(const uint8_t* buffer, int count) {
  if (PipeState() != PipeReady) return 0;
  write_udp_ex(buffer, count, usbPipeHandle.load());
  return count;
}

void DeviceChannel::SleepUntilInput(int ms) {
  // On any other clock the full `ms` is always slept.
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

bool DeviceChannel::DropInput(int limitMs) {
  const int64_t start = NowMs();
  uint8_t byte;
  while (Read(&byte, 1) > 0) {
    // The limit is checked only after a byte was read, so a quiet device returns true at once.
    if (NowMs() - start > limitMs) return false;
    SleepMs(1);
  }
  return true;
}

// With no pipe handle this returns false without touching pipeWasReady_.
bool DeviceChannel::IsPipeReady() { return usbPipeHandle.load() != 0 && PipeState() == PipeReady; }

OpenFailure DeviceChannel::PipeFailure() { return PipeProblem(usbPipeHandle.load()); }

}  // namespace tolvar
