/*
 * Switches groups of main-window controls through the job's window. It enables or disables the
 * identification inputs, swaps the product list for the device information, and keeps
 * `bulkToSerial` and its check box in step.
 */
#include "dialog/control_groups.h"

#include "window/window.h"

namespace tolvar {

void EnableDialogControls(UpgradeJob& job, bool enable) {
  Window& w = *job.window;
  w.Enable(ControlId::PortList, enable);
  // Disabling also hides the product list and its label. Enabling leaves their visibility alone.
  if (!enable) {
    w.Show(ControlId::ProductList, false);
    w.Show(ControlId::ProductLabel, false);
  }
  for (ControlId id : {ControlId::ApplicationRadio, ControlId::KernelRadio, ControlId::Flash, ControlId::Exit, ControlId::BulkToSerial, ControlId::Browse}) {
    w.Enable(id, enable);
  }
}

void ShowDeviceInfo(UpgradeJob& job, bool show) {
  Window& w = *job.window;
  w.Show(ControlId::ProductLabel, false);
  w.Show(ControlId::ProductList, false);
  w.Show(ControlId::DeviceInfoLabel, show);
  w.Show(ControlId::DeviceInfo, show);
}

void SetBulkToSerial(UpgradeJob& job, int value) {
  job.bulkToSerial = value;
  job.window->SetChecked(ControlId::BulkToSerial, value != 0);
}

}  // namespace tolvar
