/*
 * Provides real time from the monotonic steady clock, virtual time that moves only by sleeps, and
 * the switch that chooses the process clock.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace tolvar {

int64_t RealClock::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void RealClock::SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t VirtualClock::NowMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void VirtualClock::SleepMs(int ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero or negative sleeps leave the time as it is.
    if (ms > 0) now_ += ms;
  }
  // Let other threads that poll the same clock make progress.
  std::this_thread::yield();
}

namespace {
RealClock realClock;
// The release store pairs with the acquire load, so a reader sees the installed clock fully built.
std::atomic<Clock*> installed{nullptr};
}  // namespace

Clock& ProcessClock() {
  Clock* c = installed.load(std::memory_order_acquire);
  return c ? *c : realClock;
}

void SetProcessClock(Clock* clock) { installed.store(clock, std::memory_order_release); }

}  // namespace tolvar
