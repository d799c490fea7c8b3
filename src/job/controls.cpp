/*
 * Switches the job's inputs on or off around a run, and makes the FLASH button start a run or stop
 * a running one through the worker.
 */
#include "job/controls.h"

#include "job/upgrade_worker.h"
#include "window/window.h"

namespace tolvar {

void EnableJobControls(UpgradeJob& job, bool enable) {
  Window& w = *job.window;
  w.Enable(ControlId::PortList, enable);
  w.Enable(ControlId::ProductList, enable);
  // The list is hidden whether the inputs are being enabled or disabled.
  w.Show(ControlId::ProductList, false);
  w.Enable(ControlId::Browse, enable);
  w.Enable(ControlId::Exit, enable);
  if (job.loaderFamily == LoaderFamily::TextCommand) {
    w.Enable(ControlId::ApplicationRadio, enable);
    w.Enable(ControlId::KernelRadio, enable);
  }
}

void PressFlash(UpgradeJob& job) {
  // A workerRunning of zero means no worker is running, so the press starts one.
  if (job.workerRunning.load() == 0) {
    EnableJobControls(job, false);
    StartUpgrade(job);
  } else {
    StopUpgrade(job);
    EnableJobControls(job, true);
  }
}

}  // namespace tolvar
