#pragma once
// Runs a VirtualScanner inside the test process on the process clock: serial
// ports opened on one COM number and the USB data pipe both lead to it. Time
// moves only with the process clock, so on a VirtualClock every exchange is
// deterministic.
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/virtual_scanner.h"

namespace tolvar::sim {

class InProcessAdapter {
 public:
  // One open of the serial port (port = the COM number, baud = its rate) or
  // of the data pipe (port 0, baud 0), with every byte the host wrote.
  struct Session {
    int port = 0;
    int baud = 0;
    int64_t openedMs = 0;
    std::vector<uint8_t> written;
  };

  // Installs the serial port opener (COM `comPort` leads to the scanner, every
  // other number fails to open) and the data-pipe backend factory. The
  // scanner must outlive this object.
  InProcessAdapter(VirtualScanner& scanner, int comPort);
  // Restores the termios ports and the real pipe backends; ports and pipes
  // still open then fail from that moment on.
  ~InProcessAdapter();
  InProcessAdapter(const InProcessAdapter&) = delete;
  InProcessAdapter& operator=(const InProcessAdapter&) = delete;

  std::vector<Session> Sessions() const;
  std::vector<uint8_t> Written() const;        // every byte written, all sessions in order
  std::vector<int> SerialOpenRates() const;    // rates of the serial opens, in order
  bool SerialOpen() const;                     // a serial port is open now
  // Process-clock time at which the host last read bytes the device sent;
  // -1 before any.
  int64_t LastDeliveryMs() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tolvar::sim
