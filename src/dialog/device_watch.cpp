/*
 * Snapshots the listed serial ports and USB device paths.
 */
#include "dialog/device_watch.h"

#include "discovery/port_discovery.h"
#include "platform/usb_devices.h"

namespace tolvar {

PlugState LookAtPlugs() {
  PlugState state;
  int discovered = 0;
  ListSerialPorts(discovered, state.ports);
  // A failed USB listing yields an empty list, not a partial one.
  if (ListUsbDevicePaths(state.usb) != 0) state.usb.clear();
  return state;
}

}  // namespace tolvar
