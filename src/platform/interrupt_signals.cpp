/*
 * Blocks SIGINT and SIGTERM in the calling thread so that later threads inherit the mask, then
 * collects the signals with sigtimedwait; EndByInterrupt restores a signal's default action and
 * raises it again.
 */
#include "platform/interrupt_signals.h"

#include <signal.h>

#include <cstdlib>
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

int WaitForInterrupt(int timeoutMs) {
  const sigset_t set = HeldSignals();
  // For example, 2500 ms becomes 2 s and 500000000 ns.
  const timespec wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000L * 1000L};
  const int sig = sigtimedwait(&set, nullptr, &wait);
  return sig > 0 ? sig : 0;
}

void EndByInterrupt(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace tolvar
