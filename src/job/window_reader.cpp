#include "job/window_reader.h"

#include <variant>

namespace tolvar {

RunEvents::Reader WindowReader(UpgradeJob& job) {
  return [&job](const RunEvent& event) {
    if (!job.window) return;
    MainView view = job.View();
    if (const auto* log = std::get_if<LogText>(&event)) {
      if (log->append) {
        view.AppendToLog(log->text);
      } else {
        view.ReplaceLog(log->text);
      }
    } else if (const auto* progress = std::get_if<Progress>(&event)) {
      view.SetProgress(progress->percent);
    } else if (std::holds_alternative<JobStarted>(event)) {
      view.ShowJobRunning(true);
    } else if (std::holds_alternative<Outcome>(event)) {
      view.ShowJobRunning(false);
    }
  };
}

}  // namespace tolvar
