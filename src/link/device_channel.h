#pragma once
// One byte channel to the scanner: a serial port, or (port 0) the USB data
// pipe. Reads never wait; callers poll.
#include <atomic>
#include <cstdint>
#include <memory>

#include "link/open_failure.h"
#include "link/serial_port.h"

namespace tolvar {

// The one data pipe of the process. While usbPipeOpen is set, every channel
// reads and writes through the pipe, whatever its own port.
extern std::atomic<int> usbPipeHandle;
extern std::atomic<int> usbPipeOpen;

class DeviceChannel {
 public:
  DeviceChannel() = default;
  ~DeviceChannel();
  DeviceChannel(const DeviceChannel&) = delete;
  DeviceChannel& operator=(const DeviceChannel&) = delete;

  void Clear();
  int Open(int port, int baudRate);
  int Close();
  int Read(uint8_t* buffer, int maxCount);
  int WriteBlock(const uint8_t* buffer, int count);
  int WriteBytes(const uint8_t* buffer, int count);
  bool IsPipeReady();
  // Why the data pipe is not ready (no device, no access, claimed by another
  // program), as the pipe library knows it.
  OpenFailure PipeFailure();
  // Sleeps `ms` between polls for an answer. On the real clock the sleep
  // ends as soon as input arrives, so the next Read takes it at once; any
  // other process clock (tests' virtual time) advances by exactly `ms`.
  void SleepUntilInput(int ms);
  // Reads and drops what is queued, 1 ms between bytes; false when the
  // device is still sending after `limitMs`.
  bool DropInput(int limitMs);
  // The device went away while this channel used it: the serial port hung
  // up or failed (the channel has then let go of it), or the data pipe, once
  // ready, lost its device. Reads find nothing and writes send nothing, so
  // a wait for an answer can end at once. Open and Close start afresh, and
  // bytes that arrive again (a device back from a restart) clear it.
  bool DeviceGone() const { return deviceGone_; }

  std::unique_ptr<SerialPort> handle;  // the open serial port, empty when none
  int isOpen = 0;                      // the serial port is open and configured
  // Why the last Open failed; kept until an Open works or the record is
  // cleared, so that whoever reports the failure can say why.
  OpenFailure openFailure;

 private:
  // The serial port failed: let go of it so that its node can go.
  void SerialGone();
  // The pipe's state; a pipe that was ready and is not any more is gone.
  int PipeState();
  int PipeWrite(const uint8_t* buffer, int count);

  bool deviceGone_ = false;
  bool pipeWasReady_ = false;
};

}  // namespace tolvar
