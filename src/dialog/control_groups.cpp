#include "dialog/control_groups.h"

#include "window/window.h"

namespace tolvar {

void EnableDialogControls(UpgradeJob& job, bool enable) {
  Window& w = *job.window;
  w.Enable(kPortList, enable);
  if (!enable) {
    w.Show(kProductList, false);
    w.Show(kProductLabel, false);
  }
  for (int id : {kApplicationRadio, kKernelRadio, kFlashButton, kExitButton, kBulkToSerial, kBrowseButton}) {
    w.Enable(id, enable);
  }
}

void ShowDeviceInfo(UpgradeJob& job, bool show) {
  Window& w = *job.window;
  w.Show(kProductLabel, false);
  w.Show(kProductList, false);
  w.Show(kDeviceInfoLabel, show);
  w.Show(kDeviceInfo, show);
}

void SetBulkToSerial(UpgradeJob& job, int value) {
  job.bulkToSerial = value;
  job.window->SetChecked(kBulkToSerial, value != 0);
}

}  // namespace tolvar
