/*
 * A watcher thread polls for a held signal every 100 ms. The first signal posts onFirst to the UI
 * thread; any later one calls EndByInterrupt. The destructor sets stop_ and joins, within about
 * one poll.
 */
#include "app/program/interrupts.h"

#include <cstdio>

namespace tolvar {

Interrupts::Interrupts(Window& window, std::function<void()> onFirst)
    : window_(window), onFirst_(std::move(onFirst)), thread_([this] { Watch(); }) {}

Interrupts::~Interrupts() {
  stop_ = true;
  thread_.join();
}

void Interrupts::Watch() {
  while (!stop_.load()) {
    const int sig = WaitForInterrupt(100);
    if (sig == 0) continue;
    if (++seen_ == 1) {
      std::fprintf(stderr, "\nStopping (once more to end at once).\n");
      window_.PostToUi(onFirst_);
      continue;
    }
    EndByInterrupt(sig);
  }
}

}  // namespace tolvar
