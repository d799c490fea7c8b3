#include "job/window_reader.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <variant>

#include "job/progress_line.h"
#include "job/text_format.h"
#include "platform/clock.h"
#include "window/main_window_texts.h"

namespace tolvar {

const char* FlashWords(UpgradePhase phase) {
  switch (phase) {
    case UpgradePhase::Erasing:
      return kBarErasing;
    case UpgradePhase::Configuring:
      return kBarFinishing;
    default:
      return kBarProgramming;
  }
}

namespace {

// Where the sending of the block began, for its rate and time left.
struct BarState {
  std::mutex mutex;
  int block = -1;
  int64_t startMs = 0, startSent = 0;
};

// "Block 1 of 2 · 42% · 0:31 left"; while the scanner writes its flash
// "Block 1 of 2 · writing the flash (limit 1:20) · up to 0:52 left".
// The classic erase has no limit of its own, only one between its signs of
// life: "erasing the flash · up to 1:22 left".
std::string BarText(const Progress& p, BarState& state) {
  std::string text = TextFormat(kBarBlockFormat, p.block + 1, p.blockCount > 0 ? p.blockCount : 1);
  if (p.writingFlash) {
    const std::string left = p.flashLeftMs < 0 ? "?" : Duration(WholeSeconds(p.flashLeftMs));
    if (p.flashLimitPerSign) return text + TextFormat(kBarFlashPerSignFormat, FlashWords(p.flashPhase), left.c_str());
    return text + TextFormat(kBarFlashFormat, FlashWords(p.flashPhase), Duration(WholeSeconds(p.flashLimitMs)).c_str(),
                         left.c_str());
  }
  text += TextFormat(kBarPercentFormat, p.percent);
  if (!p.sending) return text;
  std::lock_guard<std::mutex> lock(state.mutex);
  const int64_t now = NowMs();
  if (state.block != p.block || p.blockSent < state.startSent) {
    state.block = p.block;
    state.startMs = now;
    state.startSent = p.blockSent;
  }
  const int64_t left = SecondsLeft(p.blockSent, p.blockTotal, p.blockSent - state.startSent, now - state.startMs);
  if (left >= 0) text += TextFormat(kBarLeftFormat, Duration(left).c_str());
  return text;
}

}  // namespace

RunEvents::Reader WindowReader(UpgradeJob& job) {
  auto state = std::make_shared<BarState>();
  return [&job, state](const RunEvent& event) {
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
      view.ShowProgressText(BarText(*progress, *state));
      view.ShowBusy(progress->writingFlash);
    } else if (std::holds_alternative<JobStarted>(event)) {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->block = -1;
      }
      view.ShowJobRunning(true);
    } else if (std::holds_alternative<Outcome>(event)) {
      view.ShowJobRunning(false);
      view.ShowBusy(false);
      view.ShowProgressText("");
    }
  };
}

}  // namespace tolvar
