#pragma once
// Test helpers for the process-wide state: the clock and the values a run
// leaves behind.
#include <cstring>

#include "discovery/identification.h"
#include "job/upgrade_job.h"
#include "platform/clock.h"

namespace tolvar::test {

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
