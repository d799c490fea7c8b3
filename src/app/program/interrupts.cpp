#include "app/program/interrupts.h"

#include <signal.h>

#include <cstdio>
#include <ctime>

namespace tolvar {

namespace {

sigset_t HeldSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void HoldInterruptSignals() {
  const sigset_t set = HeldSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Interrupts::Interrupts(Window& window, std::function<void()> onFirst)
    : window_(window), onFirst_(std::move(onFirst)), thread_([this] { Watch(); }) {}

Interrupts::~Interrupts() {
  stop_ = true;
  thread_.join();
}

void Interrupts::Watch() {
  const sigset_t set = HeldSignals();
  const timespec tick{0, 100 * 1000 * 1000};
  while (!stop_.load()) {
    const int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig <= 0) continue;
    if (++seen_ == 1) {
      std::fprintf(stderr, "\nStopping (once more to end at once).\n");
      window_.PostToUi(onFirst_);
      continue;
    }
    // The operator insists: the default action of the signal, now.
    signal(sig, SIG_DFL);
    const sigset_t one = [sig] {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, sig);
      return s;
    }();
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
  }
}

}  // namespace tolvar
