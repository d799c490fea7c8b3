#pragma once
// Which port is the scanner's virtual COM port, and which USB mode the
// scanner is in.
#include <functional>
#include <string>
#include <vector>

#include "platform/port_map.h"

namespace tolvar {

// Adds the first qualifying port of the serial-port map to `portList` and
// stores its number in `discoveredPort`; leaves both as they were when there
// is none.
void ListSerialPorts(int& discoveredPort, std::vector<std::string>& portList);

// The scanner's virtual COM port: a port of the map (read as a text up to
// its first NUL) with a number, whose device name names the driver
// ("com0com") or whose USB ids are the scanner's USB COM mode.
bool IsScannerPort(const SerialPortEntry& entry);
// How the port list shows such a port: "COM65 (ttyACM0)", "COM7".
std::string PortListName(const SerialPortEntry& entry);
// The USB mode (as ScanUsbDevices counts it) one device path stands for, or
// `mode` when it names none.
int UsbModeOfPath(const std::string& path, int mode = -1);

// 0 for a text beginning with "USB", the number after "COM", else -1.
int PortNumberFromName(const std::string& text);

// The scanner's USB mode from the present USB devices: 0 USB COM, 1 data
// pipe, 2 HID keyboard, 3..7 the other maker ids, -1 none. When the list of
// devices cannot be read, `onListFailure` gets the message for the operator
// and the result is -1.
int ScanUsbDevices(const std::function<void(const std::string&)>& onListFailure = {});

}  // namespace tolvar
