/*
 * Enumerates the udev devices of one subsystem, optionally narrowed by DEVTYPE, and hands each to
 * a callback. The context, the enumeration and each device are held in unique_ptrs with
 * UdevDeleter, so every object is unreffed when its visit or the walk ends, early returns
 * included.
 */
#include "platform/udev_walk.h"

#include <cstring>
#include <memory>

namespace tolvar {

namespace {

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};

}  // namespace

bool ForEachUdevDevice(const char* subsystem, const char* devtype,
                       const std::function<void(udev_device*)>& visit) {
  std::unique_ptr<udev, UdevDeleter> context(udev_new());
  if (!context) return false;
  std::unique_ptr<udev_enumerate, UdevDeleter> walk(udev_enumerate_new(context.get()));
  if (!walk || udev_enumerate_add_match_subsystem(walk.get(), subsystem) < 0 ||
      (devtype && udev_enumerate_add_match_property(walk.get(), "DEVTYPE", devtype) < 0) ||
      udev_enumerate_scan_devices(walk.get()) < 0) {
    return false;
  }
  udev_list_entry* item;
  udev_list_entry_foreach(item, udev_enumerate_get_list_entry(walk.get())) {
    const char* syspath = udev_list_entry_get_name(item);
    if (!syspath) continue;
    std::unique_ptr<udev_device, UdevDeleter> dev(udev_device_new_from_syspath(context.get(), syspath));
    if (!dev) continue;
    const char* type = udev_device_get_devtype(dev.get());
    // The property match is rechecked against the device's own devtype; when a type was asked for,
    // devices without one are skipped.
    if (devtype && (!type || std::strcmp(type, devtype) != 0)) continue;
    visit(dev.get());
  }
  return true;
}

}  // namespace tolvar
