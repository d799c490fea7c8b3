#pragma once
// The virtual clock with a hook at every sleep, run on the sleeping thread:
// a test can look at the code under test (or hold its thread) at the moment
// it sleeps.
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/clock.h"

namespace tolvar::test {

class HookedClock final : public Clock {
 public:
  enum class HookAt {
    BeforeSleep,  // the hook sees the time at which the sleep starts
    AfterSleep,   // the hook sees the time at which the sleep ends
  };

  explicit HookedClock(HookAt at = HookAt::AfterSleep) : at_(at) {}

  int64_t NowMs() override { return clock_.NowMs(); }
  void SleepMs(int ms) override {
    if (at_ == HookAt::BeforeSleep) RunHook();
    clock_.SleepMs(ms);
    if (at_ == HookAt::AfterSleep) RunHook();
  }
  // Replaces the hook (nullptr: none). Clear it before what it refers to
  // goes away.
  void SetHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  void RunHook() {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = hook_;
    }
    if (hook) hook();
  }

  const HookAt at_;
  VirtualClock clock_;
  std::mutex mutex_;
  std::function<void()> hook_;
};

}  // namespace tolvar::test
