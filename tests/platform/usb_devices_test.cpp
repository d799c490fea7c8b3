/*
 * Checks the USB device list read from the file named by TOLVAR_USB_DEVICES. The file is read
 * again on every call, and blank lines and carriage returns are skipped. A tab may add the port
 * path, and the serial is the part after the last '#'. A missing file gives an empty list and 0; a
 * path that cannot be read gives -1 and an empty list.
 */
#include "platform/usb_devices.h"

#include <gtest/gtest.h>

#include "support/temp_files.h"
#include "support/usb_devices_file.h"

namespace tolvar {
namespace {

TEST(UsbDevices, FileIsReadAfreshAndMayBeMissing) {
  test::UsbDevicesFile devices({"usb#vid_5a7e&pid_4d12#sim0"});
  std::vector<std::string> paths;
  EXPECT_EQ(ListUsbDevicePaths(paths), 0);
  EXPECT_EQ(paths, std::vector<std::string>{"usb#vid_5a7e&pid_4d12#sim0"});
  devices.WriteRaw("\r\n\nusb#vid_5a7e&pid_4e12#sim0\r\n");
  EXPECT_EQ(ListUsbDevicePaths(paths), 0);
  EXPECT_EQ(paths, std::vector<std::string>{"usb#vid_5a7e&pid_4e12#sim0"});

  // A line may name where the device is plugged in.
  devices.WriteRaw("usb#vid_5a7e&pid_4d12#a\t1-1.3\r\nusb#vid_5a7e&pid_4e12#b\n");
  std::vector<UsbDevice> found;
  EXPECT_EQ(ListUsbDevices(found), 0);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, "usb#vid_5a7e&pid_4d12#a");
  EXPECT_EQ(found[0].portPath, "1-1.3");
  EXPECT_EQ(found[1].path, "usb#vid_5a7e&pid_4e12#b");
  EXPECT_EQ(found[1].portPath, "");
  EXPECT_EQ(found[0].serial, "a");  // the instance part
  EXPECT_EQ(ListUsbDevicePaths(paths), 0);
  EXPECT_EQ(paths, (std::vector<std::string>{"usb#vid_5a7e&pid_4d12#a", "usb#vid_5a7e&pid_4e12#b"}));

  test::ScopedEnvVar missing("TOLVAR_USB_DEVICES", devices.Path() + ".gone");
  // The stale entry shows that the list is cleared, not added to, when the file is missing.
  paths = {"stale"};
  EXPECT_EQ(ListUsbDevicePaths(paths), 0);
  EXPECT_TRUE(paths.empty());

  // There but unreadable (a folder): the list cannot be obtained.
  test::ScratchFolder folder;
  test::ScopedEnvVar unreadable("TOLVAR_USB_DEVICES", folder.path());
  paths = {"stale"};
  EXPECT_EQ(ListUsbDevicePaths(paths), -1);
  EXPECT_TRUE(paths.empty());
}

}  // namespace
}  // namespace tolvar
