#pragma once
// An open serial device as the device channel uses it: the termios port, or
// a test's in-process device. Every call returns at once except Write, which
// waits at most `timeoutMs` for the port to take bytes. A negative result
// means the port failed or hung up (the device was unplugged): it will not
// work again until it is opened anew.
#include <cstdint>
#include <functional>
#include <memory>

#include "link/open_failure.h"

namespace tolvar {

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Bytes waiting in the input queue; 0 when none, negative on a port error
  // or a hang-up (bytes that came before a hang-up are still counted).
  virtual int Waiting() = 0;
  // Reads up to `count` waiting bytes; never blocks. Bytes read, 0 when none,
  // negative on a port error.
  virtual int Read(uint8_t* buffer, int count) = 0;
  // Writes `count` bytes. Returns `count` when all were taken, the number
  // taken when the port took nothing for `timeoutMs`, negative on an error.
  virtual int Write(const uint8_t* buffer, int count, int timeoutMs) = 0;
  // Waits in real time until input is waiting or `timeoutMs` has passed;
  // true when it did. False at once when this port cannot wait so (the
  // caller then sleeps).
  virtual bool WaitForInput(int timeoutMs) {
    (void)timeoutMs;
    return false;
  }
};

// Opens `port` (a COM number, 1 or more) at `baudRate`: exclusive, 8 data
// bits, no parity, DTR and RTS on, no flow control, raw. nullptr when the port
// cannot be opened or configured; `why` (when given) then says why, as far
// as it is known (a test's opener tells nothing).
std::unique_ptr<SerialPort> OpenSerialPort(int port, int baudRate, OpenFailure* why = nullptr);

// Test seam: replaces how ports are opened (an empty function restores the
// termios ports).
using SerialPortOpener = std::function<std::unique_ptr<SerialPort>(int port, int baudRate)>;
void SetSerialPortOpener(SerialPortOpener opener);

}  // namespace tolvar
