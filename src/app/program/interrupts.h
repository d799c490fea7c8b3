#pragma once
// Ctrl-C (SIGINT) and SIGTERM during a window or silent run: the first asks
// the dialog to stop as STOP would, on its UI thread; a second one ends the
// program at once.
#include <atomic>
#include <functional>
#include <thread>

#include "platform/interrupt_signals.h"
#include "window/window.h"

namespace tolvar {

// While it lives, a thread takes the held signals and posts `onFirst` to
// the window's UI thread.
class Interrupts {
 public:
  Interrupts(Window& window, std::function<void()> onFirst);
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

 private:
  void Watch();

  Window& window_;
  std::function<void()> onFirst_;
  std::atomic<bool> stop_{false};
  int seen_ = 0;
  std::thread thread_;
};

}  // namespace tolvar
