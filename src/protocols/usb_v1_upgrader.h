#pragma once
// The upgrader for devices that take the "~UpgradeV1.0~" dictate: parameter
// packet, then CRC-protected data packets, over the data pipe or the
// scanner's virtual COM port.
#include <cstdint>
#include <vector>

#include "protocols/upgrader.h"

namespace tolvar {

// 02 02 00 09, data type 0, total bytes and frame size (little-endian), then
// the CRC-32 of the first 13 bytes (little-endian).
std::vector<uint8_t> ParameterPacket(uint32_t totalBytes, uint32_t frameSize);

// 02 02, data length (big-endian), the data, CRC-32 (little-endian), and one
// padding byte when the packet would otherwise be a multiple of 32 bytes long.
std::vector<uint8_t> DataPacket(const uint8_t* data, int count);

// How long the probe of the USB V1 loader (its dictate and the ACK) goes on
// over a COM port when nothing answers; over the data pipe it first waits,
// without a limit, for the pipe.
int UsbV1ProbeLimitMs();

class CkVEXZRUgdUSBV1 : public CkVEXUgd {
 public:
  int RunUsbV1Upgrade() override;

  int OpenAndWait();
  int SendUpgradeDictate();
  int SendParameters();
  int SendData();
  int AwaitConfiguration();

 private:
  bool FileReadable();
};

}  // namespace tolvar
