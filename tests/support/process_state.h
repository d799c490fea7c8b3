#pragma once
// Test helpers for the process-wide state: the clock and the values a run
// leaves behind.
#include <cstring>
#include <functional>
#include <mutex>

#include "discovery/identification.h"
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

// Puts the model and version a device reported back as they were.
class SavedReportedDevice {
 public:
  SavedReportedDevice() {
    std::memcpy(model_, reportedModel, sizeof model_);
    std::memcpy(version_, reportedVersion, sizeof version_);
  }
  ~SavedReportedDevice() {
    std::memcpy(reportedModel, model_, sizeof model_);
    std::memcpy(reportedVersion, version_, sizeof version_);
  }
  SavedReportedDevice(const SavedReportedDevice&) = delete;
  SavedReportedDevice& operator=(const SavedReportedDevice&) = delete;

 private:
  char model_[sizeof reportedModel];
  char version_[sizeof reportedVersion];
};

// Starts a test with no silent exit code and puts the process-wide values of
// a run back as they were afterwards.
class SavedProcessValues {
 public:
  SavedProcessValues() : exitCode_(silentExitCode.load()) { silentExitCode = 0; }
  ~SavedProcessValues() { silentExitCode = exitCode_; }
  SavedProcessValues(const SavedProcessValues&) = delete;
  SavedProcessValues& operator=(const SavedProcessValues&) = delete;

 private:
  SavedReportedDevice device_;
  int exitCode_;
};

// Virtual time for the length of a test of device exchanges.
struct VirtualTime {
  SavedReportedDevice saved;
  VirtualClock clock;
  ScopedProcessClock scopedClock{clock};
};

}  // namespace tolvar::test
