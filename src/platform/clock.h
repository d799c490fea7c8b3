#pragma once
// Every sleep and clock reading of the protocols, identification and the
// monitor goes through one process clock, so that tests can run them in
// virtual time.
#include <cstdint>
#include <mutex>

namespace tolvar {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMs() = 0;
  virtual void SleepMs(int ms) = 0;
  // Time passes by itself: a wait may end early when something happens.
  virtual bool IsReal() const { return false; }
};

// std::chrono::steady_clock and a real sleep.
class RealClock final : public Clock {
 public:
  int64_t NowMs() override;
  void SleepMs(int ms) override;
  bool IsReal() const override { return true; }
};

// Time moves only when someone sleeps: a sleep adds its length to the time
// at once. Safe to use from several threads.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(int64_t startMs = 1'000'000) : now_(startMs) {}
  int64_t NowMs() override;
  void SleepMs(int ms) override;
  void Advance(int ms) { SleepMs(ms); }

 private:
  std::mutex mutex_;
  int64_t now_;
};

// The process clock; the real clock unless a test installed another one.
Clock& ProcessClock();
// Installs `clock` (nullptr restores the real clock). The clock must outlive
// every user; tests install it before starting any thread that sleeps.
void SetProcessClock(Clock* clock);

inline int64_t NowMs() { return ProcessClock().NowMs(); }
inline void SleepMs(int ms) { ProcessClock().SleepMs(ms); }

// Installs a clock for the lifetime of a scope.
class ScopedProcessClock {
 public:
  explicit ScopedProcessClock(Clock& clock) { SetProcessClock(&clock); }
  ~ScopedProcessClock() { SetProcessClock(nullptr); }
  ScopedProcessClock(const ScopedProcessClock&) = delete;
  ScopedProcessClock& operator=(const ScopedProcessClock&) = delete;
};

}  // namespace tolvar
