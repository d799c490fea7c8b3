// The udev side of the enumerations, on a sysfs made up by umockdev. Runs
// only under umockdev-wrapper.
#include <gtest/gtest.h>
#include <umockdev.h>

#include <string>
#include <vector>

#include "discovery/port_discovery.h"
#include "platform/device_pin.h"
#include "platform/port_map.h"
#include "platform/usb_devices.h"
#include "support/pty.h"

namespace tolvar {
namespace {

// A made-up machine: USB devices with their interfaces and ttys.
class MockSysfs : public ::testing::Test {
 protected:
  void SetUp() override { bed_ = umockdev_testbed_new(); }
  void TearDown() override { g_object_unref(bed_); }

  // A USB device (no `serial` when empty) on bus 1, port `port`.
  std::string UsbDevice(const char* vid, const char* pid, const char* serial, const char* port) {
    std::string name = std::string("1-") + port;
    gchar* path = serial[0] != '\0'
                      ? umockdev_testbed_add_device(bed_, "usb", name.c_str(), nullptr, "idVendor", vid, "idProduct",
                                                    pid, "busnum", "1", "devpath", port, "serial", serial, nullptr,
                                                    "DEVTYPE", "usb_device", nullptr)
                      : umockdev_testbed_add_device(bed_, "usb", name.c_str(), nullptr, "idVendor", vid, "idProduct",
                                                    pid, "busnum", "1", "devpath", port, nullptr, "DEVTYPE",
                                                    "usb_device", nullptr);
    return Take(path);
  }
  // An interface of `parent` bound to `driver`, with a tty node under it.
  std::string Tty(const std::string& parent, const char* driver, const char* tty) {
    std::string interfaceName = std::string(tty) + "-if";
    std::string intf = Take(umockdev_testbed_add_device(bed_, "usb", interfaceName.c_str(),
                                                        parent.empty() ? nullptr : parent.c_str(), nullptr,
                                                        "DEVTYPE", "usb_interface", nullptr));
    umockdev_testbed_set_attribute_link(bed_, intf.c_str(), "driver",
                                        (std::string("../../../bus/usb/drivers/") + driver).c_str());
    std::string node = std::string("/dev/") + tty;
    return Take(umockdev_testbed_add_device(bed_, "tty", tty, intf.c_str(), nullptr, "DEVNAME", node.c_str(), nullptr));
  }
  std::string Take(gchar* path) {
    EXPECT_NE(path, nullptr);
    std::string out = path ? path : "";
    g_free(path);
    return out;
  }

  std::vector<std::string> Listed(int& discovered) {
    std::vector<std::string> out;
    ListSerialPorts(discovered, out);
    return out;
  }

  test::ScopedEnvVar noMap_{"TOLVAR_SERIALCOMM", "", true};
  test::ScopedEnvVar noDevices_{"TOLVAR_USB_DEVICES", "", true};
  UMockdevTestbed* bed_ = nullptr;
};

TEST_F(MockSysfs, ScannerInUsbComMode) {
  std::string other = UsbDevice("0403", "6001", "A9XYZ", "1");
  Tty(other, "ftdi_sio", "ttyUSB0");
  std::string scanner = UsbDevice("5a7e", "4d12", "SCAN01", "2");
  Tty(scanner, "cdc_acm", "ttyACM0");

  int discovered = -5;
  EXPECT_EQ(Listed(discovered), std::vector<std::string>{"COM65 (ttyACM0)"});
  EXPECT_EQ(discovered, 65);
  EXPECT_EQ(ScanUsbDevices(), 0);

  std::vector<std::string> paths;
  EXPECT_EQ(ListUsbDevicePaths(paths), 0);
  EXPECT_EQ(paths, (std::vector<std::string>{"usb#vid_0403&pid_6001#a9xyz", "usb#vid_5a7e&pid_4d12#scan01"}));

  // The map in udev's order, with the USB ids behind each port: the other
  // vendor's port is there, it just does not qualify.
  std::vector<SerialPortEntry> map = SerialPortMap();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].deviceName, "ftdi_sio:ttyUSB0");
  EXPECT_EQ(map[0].portName, "COM33");
  EXPECT_EQ(map[0].usbVendor + ":" + map[0].usbProduct, "0403:6001");
  EXPECT_EQ(map[1].deviceName, "cdc_acm:ttyACM0");
  EXPECT_EQ(map[1].portName, "COM65");
  EXPECT_EQ(map[1].devicePath, "/dev/ttyACM0");
  EXPECT_EQ(map[1].usbVendor + ":" + map[1].usbProduct, "5a7e:4d12");
  EXPECT_TRUE(map[1].fromSystem);
}

TEST_F(MockSysfs, APinnedRunSeesTheScannerPluggedInThereAlone) {
  std::string a = UsbDevice("5a7e", "4d12", "SCANA", "2");
  Tty(a, "cdc_acm", "ttyACM0");
  std::string b = UsbDevice("5a7e", "4d12", "SCANB", "4");
  Tty(b, "cdc_acm", "ttyACM1");
  UsbDevice("5a7e", "4e12", "SCANC", "5");

  // Unpinned: both ports, with where they are plugged in.
  std::vector<SerialPortEntry> all = SerialPortMap();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].usbPath, "1-2");
  EXPECT_EQ(all[0].usbSerial, "SCANA");
  EXPECT_EQ(all[1].usbPath, "1-4");

  struct Case {
    DevicePin pin;
    std::vector<std::string> ports;
    std::vector<std::string> usb;
    int mode;
  };
  const Case cases[] = {
      {{"1-4", ""}, {"COM66 (ttyACM1)"}, {"usb#vid_5a7e&pid_4d12#scanb"}, 0},
      {{"1-5", ""}, {}, {"usb#vid_5a7e&pid_4e12#scanc"}, 1},
      {{"", "/dev/ttyACM0"}, {"COM65 (ttyACM0)"}, {"usb#vid_5a7e&pid_4d12#scana"}, 0},
      {{"1-9", ""}, {}, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin.usbPath + c.pin.tty);
    PinDevices(c.pin);
    int discovered = -5;
    EXPECT_EQ(Listed(discovered), c.ports);
    std::vector<std::string> paths;
    EXPECT_EQ(ListUsbDevicePaths(paths), 0);
    EXPECT_EQ(paths, c.usb);
    EXPECT_EQ(ScanUsbDevices(), c.mode);
  }
  PinDevices({});
}

TEST_F(MockSysfs, DataPipeModeAndAnotherVendor) {
  std::string other = UsbDevice("0403", "6001", "", "1");
  Tty(other, "ftdi_sio", "ttyUSB0");
  UsbDevice("5a7e", "4e12", "", "3");

  int discovered = -5;
  EXPECT_TRUE(Listed(discovered).empty());
  EXPECT_EQ(discovered, -5);
  EXPECT_EQ(ScanUsbDevices(), 1);
  std::vector<std::string> paths;
  EXPECT_EQ(ListUsbDevicePaths(paths), 0);
  // Without a serial number the place on the bus tells devices apart.
  EXPECT_EQ(paths, (std::vector<std::string>{"usb#vid_0403&pid_6001#1-1", "usb#vid_5a7e&pid_4e12#1-3"}));
}

TEST_F(MockSysfs, AnotherVendorOnly) {
  std::string other = UsbDevice("0403", "6001", "A9XYZ", "1");
  Tty(other, "ftdi_sio", "ttyUSB0");
  int discovered = -5;
  EXPECT_TRUE(Listed(discovered).empty());
  EXPECT_EQ(ScanUsbDevices(), -1);
}

TEST_F(MockSysfs, OtherScannerIdsAndDriverNames) {
  // 6b1c with a product id ending in 06 is a USB COM port too; so is a port
  // whose driver is named com0com. A USB port of the vendor's HID id is not.
  std::string hid = UsbDevice("5a7e", "4f12", "H1", "1");
  Tty(hid, "cdc_acm", "ttyACM0");
  std::string other = UsbDevice("6b1c", "1206", "M7", "2");
  Tty(other, "cdc_acm", "ttyACM1");
  int discovered = 0;
  EXPECT_EQ(Listed(discovered), std::vector<std::string>{"COM66 (ttyACM1)"});
  EXPECT_EQ(discovered, 66);
  EXPECT_EQ(ScanUsbDevices(), 7);
}

TEST_F(MockSysfs, PortOfAComZeroComDriver) {
  Tty("", "com0com", "ttyS3");
  int discovered = 0;
  EXPECT_EQ(Listed(discovered), std::vector<std::string>{"COM4 (ttyS3)"});
  EXPECT_EQ(discovered, 4);
  EXPECT_EQ(ScanUsbDevices(), -1);
}

}  // namespace
}  // namespace tolvar
