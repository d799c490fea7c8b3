#pragma once
// Which device node a COM port number stands for. With TOLVAR_SERIALCOMM set,
// that file is the whole serial-port map; otherwise the kernel's usual serial
// nodes are numbered in fixed ranges:
//   /dev/ttyS<k>   -> COM<k+1>   (k 0..31)
//   /dev/ttyUSB<k> -> COM<k+33>  (k 0..31)
//   /dev/ttyACM<k> -> COM<k+65>  (k 0 and up)
#include <string>
#include <vector>

namespace tolvar {

// One line of the serial-port map file: the port's device name (what the
// driver calls it), its port name ("COM<n>") and the node it opens.
struct SerialPortEntry {
  std::string deviceName, portName, devicePath;
  // Set for ports found through udev (not the map file): the ids of the USB
  // device the port belongs to, lower-case hex, "" when it has none.
  bool fromSystem = false;
  std::string usbVendor, usbProduct;
  // Where the port's USB device is plugged in ("1-1.3", udev's name of the
  // device; a map file's optional fourth field) and its serial number; ""
  // when unknown.
  std::string usbPath, usbSerial;
};

// Reads a serial-port map file: one port a line, three fields separated by
// tabs, and optionally a fourth, the USB port path of the port's device. Blank lines, lines starting with '#' and lines with fewer than three
// fields are skipped; fields are kept as they stand (a trailing CR of a CRLF
// file is dropped). Entries come in file order; a missing file gives none.
std::vector<SerialPortEntry> ReadSerialCommFile(const std::string& path);

// The map file named by TOLVAR_SERIALCOMM, or "" when it is unset or empty.
std::string SerialCommFilePath();

// The number of a port name "COM<n>" (digits up to the first non-digit), 0
// when the text does not start with "COM" followed by a digit.
int ComNumberOfPortName(const std::string& portName);

// The device node that COM<port> opens, "" when there is none: the first
// entry of the map file with that number when TOLVAR_SERIALCOMM is set, else
// the fixed numbering above. In a run pinned to a USB port path, the tty of
// the scanner plugged in there, whatever its number.
std::string DevicePathForPort(int port);

// The fixed number of a node path such as "/dev/ttyUSB2" (35), 0 when the
// node is not one of the three numbered families.
int PortForDevicePath(const std::string& devicePath);

// The system's serial-port map in enumeration order, the pinned scanner's
// port alone when the run is pinned (platform/device_pin.h): the TOLVAR_SERIALCOMM
// file when it is set, else the tty devices that udev knows and that have a
// port number (device name "<driver>:<node>", e.g. "cdc_acm:ttyACM0"). Empty
// when neither can be read.
std::vector<SerialPortEntry> SerialPortMap();
// The same, whatever the pin.
std::vector<SerialPortEntry> AllSerialPorts();

// Where the device of COM<port> is plugged in on USB; "" when unknown.
std::string UsbPathForPort(int port);

// The node's name for display, e.g. "ttyACM0" for COM65 ("/dev/" dropped,
// deeper folders kept: "pts/3"); "" when the port has no node.
std::string PortNodeName(int port);

}  // namespace tolvar
