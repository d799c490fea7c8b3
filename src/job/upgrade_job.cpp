/*
 * Subscribes the window reader and then the silent-output reader at construction, so both see
 * every event in that order, and joins the workers when the job is destroyed.
 */
#include "job/upgrade_job.h"

#include "job/silent_output.h"
#include "job/window_reader.h"
#include "job/worker_context.h"
#include "platform/temp_folder.h"

namespace tolvar {

std::atomic<int> silentExitCode{0};

UpgradeJob::UpgradeJob() : tempRoot(TempRoot()) {
  events.Subscribe(WindowReader(*this));
  events.Subscribe(SilentOutputReader(*this));
}

UpgradeJob::~UpgradeJob() { FinishWorkers(*this); }

// Gathers the retired workers and the current one under publishMutex and marks each retired. Stops
// and joins them outside the lock, which a worker needs in order to publish. A worker that calls
// this on itself is not joined.
void FinishWorkers(UpgradeJob& job) {
  std::vector<std::shared_ptr<WorkerContext>> workers;
  {
    std::lock_guard<std::mutex> lock(job.publishMutex);
    workers = std::move(job.retiredWorkers);
    job.retiredWorkers.clear();
    if (job.workerThread) workers.push_back(job.workerThread);
    for (auto& w : workers) w->retired = true;
  }
  for (auto& w : workers) {
    w->RequestStop();
    if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
  }
}

}  // namespace tolvar
