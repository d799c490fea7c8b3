/*
 * Holds the pin in one function-local static; PinDevices overwrites it by copy.
 */
#include "platform/device_pin.h"

namespace tolvar {

namespace {

DevicePin& Pin() {
  static DevicePin pin;
  return pin;
}

}  // namespace

void PinDevices(const DevicePin& pin) { Pin() = pin; }

const DevicePin& PinnedDevice() { return Pin(); }

}  // namespace tolvar
