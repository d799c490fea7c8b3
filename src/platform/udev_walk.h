#pragma once
// Walks the devices udev knows, for the serial-port map and the USB list.
#include <libudev.h>

#include <functional>

namespace tolvar {

// Calls `visit` for every device of `subsystem` (and of `devtype`, when
// given); the device belongs to the walk. False when udev cannot be asked.
bool ForEachUdevDevice(const char* subsystem, const char* devtype,
                       const std::function<void(udev_device*)>& visit);

}  // namespace tolvar
