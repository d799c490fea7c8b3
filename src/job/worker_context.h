#pragma once
// One worker thread and the upgraders it runs. Shared between the job and
// the thread, so that an upgrader the monitor may still read, or a stopped
// worker that has not ended yet, never loses what it uses.
#include <atomic>
#include <memory>
#include <thread>

#include "protocols/command_upgrader.h"
#include "protocols/upgrader.h"
#include "protocols/usb_v1_upgrader.h"

namespace tolvar {

struct WorkerContext {
  std::thread thread;
  std::atomic<int> exitCode{0};           // kWorkerDone once the worker has ended
  std::atomic<bool> stopRequested{false}; // STOP, a newer job or the end of the program
  bool retired = false;                   // guarded by the job's publishMutex

  std::unique_ptr<CkVEXZR3Ugd> commandUpgrader;
  std::unique_ptr<CkVEXZRUgdUSBV1> usbV1Upgrader;
  std::unique_ptr<CkVEXUgd> classicUpgrader;
  std::atomic<CkVEXUgd*> active{nullptr};  // the one in use

  ~WorkerContext() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the worker let go of its own context last
    } else {
      RequestStop();
      thread.join();
    }
  }

  // Asks the worker to stop: the running upgrader's break flag, and a flag
  // the worker checks between blocks.
  void RequestStop() {
    stopRequested = true;
    if (CkVEXUgd* u = active.load()) u->userBreak = 1;
  }
};

}  // namespace tolvar
