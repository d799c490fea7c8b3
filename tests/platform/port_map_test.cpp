/*
 * Checks how COM port numbers map to serial device paths and node names. With no map file a fixed
 * numbering over ttyS, ttyUSB and ttyACM applies. When a map file is there, that file alone
 * decides and is read again on every call. ReadSerialCommFile turns the file's tab-separated lines
 * into entries. PinDevices ties a run's port number to one device, so the number follows that
 * device when the file changes.
 */
#include "platform/port_map.h"
#include "platform/device_pin.h"

#include <gtest/gtest.h>

#include "support/pty.h"

namespace tolvar {
namespace {

using test::ScopedEnvVar;
using test::SerialCommMapFile;

// One row of the fixed numbering: a port number, its /dev path and its node name; empty strings
// mean the number has no device.
struct FixedCase {
  int port;
  const char* path;
  const char* node;
};

TEST(PortMap, FixedNumberingWithoutMapFile) {
  // The third argument true leaves the variable unset, so no map file is read and only the fixed
  // numbering applies.
  ScopedEnvVar noMap("TOLVAR_SERIALCOMM", "", true);
  // Ports 1 to 32 map to ttyS0 to ttyS31, 33 to 64 map to ttyUSB0 to ttyUSB31, and from 65 on to
  // ttyACM; for example 76 - 65 gives ttyACM11. Zero and negative numbers give empty strings.
  const FixedCase cases[] = {
      {1, "/dev/ttyS0", "ttyS0"},       {2, "/dev/ttyS1", "ttyS1"},
      {32, "/dev/ttyS31", "ttyS31"},    {33, "/dev/ttyUSB0", "ttyUSB0"},
      {40, "/dev/ttyUSB7", "ttyUSB7"},  {64, "/dev/ttyUSB31", "ttyUSB31"},
      {65, "/dev/ttyACM0", "ttyACM0"},  {76, "/dev/ttyACM11", "ttyACM11"},
      {0, "", ""},                      {-4, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(DevicePathForPort(c.port), c.path);
    EXPECT_EQ(PortNodeName(c.port), c.node);
    // The reverse lookup is checked only for real ports, because an empty path has no number to
    // come back to.
    if (c.port > 0) {
      EXPECT_EQ(PortForDevicePath(c.path), c.port);
    }
  }
}

TEST(PortMap, NodesOutsideTheFamiliesHaveNoNumber) {
  // Each path misses a family for its own reason: no digits, a number past 31, trailing
  // characters, a sign, a folder outside the families, no /dev prefix, digits that overflow, or
  // empty text.
  for (const char* path : {"/dev/ttyS", "/dev/ttyS32", "/dev/ttyUSB32", "/dev/ttyUSB1x",
                           "/dev/ttyACM-1", "/dev/pts/3", "ttyS0", "/dev/ttyS99999999999", ""}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(PortForDevicePath(path), 0);
  }
}

TEST(PortMap, ComNumberOfPortName) {
  // Only the upper-case COM prefix counts, and the leading digits after it are read, so "COM3x"
  // gives 3. Zero, an overflowing number, a lower-case prefix or text before COM all give 0.
  const std::pair<const char*, int> cases[] = {
      {"COM12", 12}, {"COM1", 1},  {"COM3x", 3}, {"COM", 0},           {"COM0", 0},
      {"com5", 0},   {"", 0},      {"CO", 0},    {"COM99999999999", 0}, {"XCOM4", 0},
  };
  for (const auto& [text, number] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ComNumberOfPortName(text), number);
  }
}

TEST(PortMap, MapFileParsing) {
  // Ten lines give six entries. The comment line, the blank line and the lines with fewer than
  // three tab fields are dropped. A line with spaces before its '#' is kept, an empty path field
  // is kept, both COM7 lines are kept, and a fourth field becomes the USB path.
  SerialCommMapFile map(
      "# the scanner's ports\n"
      "\n"
      "\\Device\\com0com10\tCOM7\t/dev/pts/7\n"
      "one field only\n"
      "two\tfields\n"
      "\\Device\\Serial0\tCOM1\t/dev/ttyS0\r\n"
      "  # not a comment: kept as it stands\tCOM2\t/dev/x y\n"
      "empty path\tCOM3\t\n"
      "\\Device\\com0com11\tCOM7\t/dev/pts/8\n"
      "with its USB port\tCOM9\t/dev/pts/9\t1-1.3\r\n");
  auto entries = ReadSerialCommFile(map.Path());
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].deviceName, "\\Device\\com0com10");
  EXPECT_EQ(entries[0].portName, "COM7");
  EXPECT_EQ(entries[0].devicePath, "/dev/pts/7");
  EXPECT_EQ(entries[1].deviceName, "\\Device\\Serial0");
  EXPECT_EQ(entries[1].devicePath, "/dev/ttyS0");  // CR of a CRLF line dropped
  EXPECT_EQ(entries[2].deviceName, "  # not a comment: kept as it stands");
  EXPECT_EQ(entries[2].devicePath, "/dev/x y");
  EXPECT_EQ(entries[3].devicePath, "");
  EXPECT_EQ(entries[4].devicePath, "/dev/pts/8");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(entries[i].usbPath, "") << i;
  EXPECT_EQ(entries[5].devicePath, "/dev/pts/9");
  EXPECT_EQ(entries[5].usbPath, "1-1.3");
}

TEST(PortMap, MapFileIsTheWholeMap) {
  // COM08 is read as port 8, and of the two COM7 lines the first one decides.
  SerialCommMapFile map(SerialCommMapFile::Line("com0com10", 7, "/dev/pts/7") +
                        SerialCommMapFile::Line("virtual", 9, "/tmp/vs/ttyV0") +
                        SerialCommMapFile::Line("com0com11", 7, "/dev/pts/8") +
                        "fixed\tCOM08\t/dev/pts/9\n");
  EXPECT_EQ(DevicePathForPort(7), "/dev/pts/7");  // first entry wins
  EXPECT_EQ(DevicePathForPort(8), "/dev/pts/9");
  EXPECT_EQ(DevicePathForPort(1), "");  // no fixed numbering beside the file
  EXPECT_EQ(DevicePathForPort(65), "");
  // The node name is the path after /dev/ for /dev paths ("pts/7"), and the last part for any
  // other path ("ttyV0").
  EXPECT_EQ(PortNodeName(7), "pts/7");
  EXPECT_EQ(PortNodeName(9), "ttyV0");
  EXPECT_EQ(PortNodeName(1), "");

  // Read afresh each time.
  ASSERT_TRUE(map.Rewrite(SerialCommMapFile::Line("com0com10", 7, "/dev/pts/4")));
  EXPECT_EQ(DevicePathForPort(7), "/dev/pts/4");
}

TEST(PortMap, MissingMapFile) {
  EXPECT_TRUE(ReadSerialCommFile("/nonexistent/serialcomm").empty());
  ScopedEnvVar map("TOLVAR_SERIALCOMM", "/nonexistent/serialcomm");
  EXPECT_EQ(DevicePathForPort(1), "");
  EXPECT_EQ(PortNodeName(65), "");
}

}  // namespace
}  // namespace tolvar

namespace tolvar {
namespace {

TEST(PortMap, APinnedRunFollowsItsScannerWhateverItsTtyIsNamed) {
  // COM7 has no USB path; COM8 sits on USB port 1-1.3.
  SerialCommMapFile map(SerialCommMapFile::Line("com0com1", 7, "/dev/pts/7") + "\\Device\\x\tCOM8\t/dev/pts/8\t1-1.3\n");
  // Pinning by the USB port path narrows SerialPortMap to the one entry with that path, and that
  // entry keeps port 8 for the run.
  PinDevices({"1-1.3", ""});
  ASSERT_EQ(SerialPortMap().size(), 1u);
  EXPECT_EQ(DevicePathForPort(8), "/dev/pts/8");
  // After a restart its tty came back under another number: the run's port still leads there.
  ASSERT_TRUE(map.Rewrite("\\Device\\x\tCOM12\t/dev/pts/12\t1-1.3\n"));
  EXPECT_EQ(DevicePathForPort(8), "/dev/pts/12");
  EXPECT_EQ(UsbPathForPort(8), "1-1.3");
  // Unplugged: nothing.
  ASSERT_TRUE(map.Rewrite(SerialCommMapFile::Line("com0com1", 7, "/dev/pts/7")));
  EXPECT_EQ(DevicePathForPort(8), "");
  // Pinning by device path instead keeps the entry for /dev/pts/7 under its own number.
  PinDevices({"", "/dev/pts/7"});
  EXPECT_EQ(SerialPortMap().size(), 1u);
  EXPECT_EQ(DevicePathForPort(7), "/dev/pts/7");
  // An empty pin list ends the pinning, so later lookups see the whole map again.
  PinDevices({});
}

}  // namespace
}  // namespace tolvar
