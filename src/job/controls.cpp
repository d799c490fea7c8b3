#include "job/controls.h"

#include "job/upgrade_worker.h"
#include "window/window.h"

namespace tolvar {

void EnableJobControls(UpgradeJob& job, bool enable) {
  Window& w = *job.window;
  w.Enable(kPortList, enable);
  w.Enable(kProductList, enable);
  w.Show(kProductList, false);
  w.Enable(kBrowseButton, enable);
  w.Enable(kExitButton, enable);
  if (job.loaderFamily == 3) {
    w.Enable(kApplicationRadio, enable);
    w.Enable(kKernelRadio, enable);
  }
}

void PressFlash(UpgradeJob& job) {
  if (job.workerRunning.load() == 0) {
    EnableJobControls(job, false);
    StartUpgrade(job);
  } else {
    StopUpgrade(job);
    EnableJobControls(job, true);
  }
}

}  // namespace tolvar
