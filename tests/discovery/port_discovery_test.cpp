/*
 * Tests how port names are read and how the two discovery sources are used. ListSerialPorts reads
 * a serial-comm map, named by TOLVAR_SERIALCOMM, and takes a com0com port from it. ScanUsbDevices
 * reads device paths from the file named by TOLVAR_USB_DEVICES and turns them into a mode number.
 * Each case writes its own map or device file through SerialCommMapFile or UsbDevicesFile before
 * calling the function under test.
 */
#include "discovery/port_discovery.h"

#include <gtest/gtest.h>

#include "support/pty.h"
#include "support/usb_devices_file.h"

namespace tolvar {
namespace {

using test::SerialCommMapFile;
using test::UsbDevicesFile;

// "COM" followed by digits gives their value, stopping at the first non-digit, so "COM3x" is 3.
// Any "USB" prefix gives 0, as does "COM" with no digits. Lower case, a leading character, or a
// value above 2147483647 gives -1.
TEST(PortNumberFromName, Table) {
  const std::pair<const char*, int> cases[] = {
      {"USB", 0},   {"USB3", 0},  {"COM12", 12}, {"COM", 0},          {"com5", -1},
      {"", -1},     {"COM3x", 3}, {"US", -1},    {"COM65 (ttyACM0)", 65}, {"XCOM4", -1},
      {"COM2147483647", 2147483647}, {"COM2147483648", -1}, {"COM99999999999999999999", -1},
  };
  for (const auto& [text, number] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(PortNumberFromName(text), number);
  }
}

// `listed` holds the names expected in the list, and `discovered` the port number expected
// afterwards.
struct ListCase {
  const char* name;
  std::string map;
  std::vector<std::string> listed;
  int discovered;  // 99: left as it was
};

// Only device names holding com0com in all lower or all upper case count. The first one with a
// usable COM name is listed and its number stored. COM0 and names that are not COM ports are
// passed over and the search goes on.
TEST(ListSerialPorts, MapFileRules) {
  using M = SerialCommMapFile;
  const ListCase cases[] = {
      {"com0com port among others",
       M::Line("\\Device\\Serial0", 1, "/dev/ttyS0") + M::Line("\\Device\\com0com10", 7, "/dev/pts/7"),
       {"COM7"}, 7},
      {"only the first of two com0com ports",
       M::Line("\\Device\\com0com10", 9, "/dev/pts/9") + M::Line("\\Device\\com0com11", 4, "/dev/pts/4"),
       {"COM9"}, 9},
      {"COM0 and a driver's own name are skipped, the search goes on",
       M::Line("\\Device\\com0com10", 0, "/dev/pts/1") + "\\Device\\com0com12\tCNCA0\t/dev/pts/2\n" +
           M::Line("\\Device\\com0com11", 12, "/dev/pts/3"),
       {"COM12"}, 12},
      {"COM0COM in capitals qualifies", M::Line("\\Device\\COM0COM20", 5, "/dev/pts/5"), {"COM5"}, 5},
      {"other case mixes do not",
       M::Line("\\Device\\Com0Com1", 5, "/dev/pts/5") + M::Line("\\Device\\com0COM2", 6, "/dev/pts/6") +
           M::Line("\\Device\\CoM0cOm3", 8, "/dev/pts/8"),
       {}, 99},
      {"no com0com device at all", M::Line("\\Device\\Serial0", 1, "/dev/ttyS0"), {}, 99},
      {"empty map", "", {}, 99},
      {"port name kept as it stands", "\\Device\\com0com1\tCOM3x\t/dev/pts/3\n", {"COM3x"}, 3},
      {"USB port name is not a COM port", "\\Device\\com0com1\tUSB1\t/dev/pts/3\n", {}, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialCommMapFile map(c.map);
    // 99 marks the value as untouched; it changes only when a port is found.
    int discovered = 99;
    std::vector<std::string> listed;
    ListSerialPorts(discovered, listed);
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(discovered, c.discovered);
  }
}

// A missing map file lists nothing and leaves the preset number alone.
TEST(ListSerialPorts, MissingMapFileListsNothing) {
  test::ScopedEnvVar map("TOLVAR_SERIALCOMM", "/nonexistent/serialcomm");
  int discovered = 4;
  std::vector<std::string> listed;
  ListSerialPorts(discovered, listed);
  EXPECT_TRUE(listed.empty());
  EXPECT_EQ(discovered, 4);
}

struct ScanCase {
  const char* name;
  std::vector<std::string> paths;
  int mode;
};

// Vendor 5a7e maps pid 4d12 to 0, 4e12 to 1 and 4f12 to 2, with 4d12 tested first. Vendor 6b1c
// maps the last two digits of its pid (02, 01, 03, 10, 06) to 3 through 7. Each recognized path
// overrides the mode, unknown ones leave it as it was, and matching is case-sensitive.
TEST(ScanUsbDevices, DeviceFileRules) {
  const ScanCase cases[] = {
      {"no device", {}, -1},
      {"USB COM", {"usb#vid_5a7e&pid_4d12#sim0"}, 0},
      {"data pipe", {"usb#vid_5a7e&pid_4e12#sim0"}, 1},
      {"HID keyboard", {"usb#vid_5a7e&pid_4f12#sim0"}, 2},
      {"other product of the vendor", {"usb#vid_5a7e&pid_1234#x"}, -1},
      {"4d12 wins over 4e12 in one path", {"usb#vid_5a7e&pid_4e12&pid_4d12#x"}, 0},
      {"6b1c ..02", {"usb#vid_6b1c&pid_0002#a"}, 3},
      {"6b1c ..01", {"usb#vid_6b1c&pid_1201#a"}, 4},
      {"6b1c ..03", {"usb#vid_6b1c&pid_0003#a"}, 5},
      {"6b1c ..10", {"usb#vid_6b1c&pid_ab10#a"}, 6},
      {"6b1c ..06", {"usb#vid_6b1c&pid_0006#a"}, 7},
      {"6b1c with other digits", {"usb#vid_6b1c&pid_0007#a"}, -1},
      {"6b1c without pid_", {"usb#vid_6b1c&xid_0002#a"}, -1},
      {"6b1c with a cut-off product id", {"usb#vid_6b1c&pid_00"}, -1},
      {"a later interface overrides an earlier one",
       {"usb#vid_5a7e&pid_4d12#a", "usb#vid_5a7e&pid_4f12#b"}, 2},
      {"a later unknown device leaves the mode", {"usb#vid_5a7e&pid_4e12#a", "usb#vid_1d6b&pid_0002#b"}, 1},
      {"5a7e 4e12 first, 6b1c 0006 later", {"usb#vid_5a7e&pid_4e12#a", "usb#vid_6b1c&pid_0006#b"}, 7},
      {"vid_5a7e is never tested for vid_6b1c", {"usb#vid_5a7e&pid_9999#vid_6b1c&pid_0002"}, -1},
      {"upper-case ids do not match", {"USB#VID_5A7E&PID_4D12#A", "usb#vid_6B1C&pid_0002#a"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsbDevicesFile devices(c.paths);
    EXPECT_EQ(ScanUsbDevices(), c.mode);
  }
}

// The file is read again on each call, CRLF and blank lines do not stop a match, and a missing
// file gives -1.
TEST(ScanUsbDevices, FileIsReadAfreshAndMayBeMissing) {
  UsbDevicesFile devices({"usb#vid_5a7e&pid_4d12#sim0"});
  EXPECT_EQ(ScanUsbDevices(), 0);
  devices.WriteRaw("\r\n\nusb#vid_5a7e&pid_4e12#sim0\r\n");
  EXPECT_EQ(ScanUsbDevices(), 1);

  test::ScopedEnvVar missing("TOLVAR_USB_DEVICES", devices.Path() + ".gone");
  EXPECT_EQ(ScanUsbDevices(), -1);
}

}  // namespace
}  // namespace tolvar
