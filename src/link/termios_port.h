#pragma once
// The serial port of a device node, on termios.
#include <memory>
#include <string>

#include "link/serial_port.h"

namespace tolvar {

// Opens `devicePath` exclusively (TIOCEXCL and an advisory flock, so a second
// opener fails even as root) and sets it up as OpenSerialPort says. Any
// integer rate above 0 is set as it stands. nullptr on failure, with the
// reason in `why` when given.
std::unique_ptr<SerialPort> OpenTermiosPort(const std::string& devicePath, int baudRate,
                                            OpenFailure* why = nullptr);

}  // namespace tolvar
