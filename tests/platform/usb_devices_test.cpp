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

  test::ScopedEnvVar missing("TOLVAR_USB_DEVICES", devices.Path() + ".gone");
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
