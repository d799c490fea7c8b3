#pragma once
// Test helpers for the process-wide state: the clock and the values a run
// leaves behind.
#include <cstring>
#include <functional>
#include <mutex>

#include "job/upgrade_job.h"
#include "platform/clock.h"

namespace tolvar::test {

// Virtual time; after every sleep a hook runs on the sleeping thread, so a
// test can hold a thread at a chosen moment.
class HookedClock final : public Clock {
 public:
  int64_t NowMs() override { return base_.NowMs(); }
  void SleepMs(int ms) override {
    base_.SleepMs(ms);
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = hook_;
    }
    if (hook) hook();
  }
  void SetHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  VirtualClock base_{0};
  std::mutex mutex_;
  std::function<void()> hook_;
};

// Starts a test with no silent exit code and puts the process-wide values of
// a run back as they were afterwards.
class SavedProcessValues {
 public:
  SavedProcessValues() : exitCode_(silentExitCode.load()) {
    std::memcpy(model_, reportedModel, sizeof model_);
    std::memcpy(version_, reportedVersion, sizeof version_);
    silentExitCode = 0;
  }
  ~SavedProcessValues() {
    silentExitCode = exitCode_;
    std::memcpy(reportedModel, model_, sizeof model_);
    std::memcpy(reportedVersion, version_, sizeof version_);
  }
  SavedProcessValues(const SavedProcessValues&) = delete;
  SavedProcessValues& operator=(const SavedProcessValues&) = delete;

 private:
  int exitCode_;
  char model_[sizeof reportedModel];
  char version_[sizeof reportedVersion];
};

}  // namespace tolvar::test
