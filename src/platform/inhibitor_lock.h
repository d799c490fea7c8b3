#pragma once
// Keeps the machine from sleeping or shutting down while an upgrade runs: a
// logind inhibitor lock (org.freedesktop.login1.Manager.Inhibit on the system
// bus, "sleep:shutdown", mode "block"). The lock lasts as long as its file
// descriptor is open.
#include <atomic>

namespace tolvar {

class InhibitorLock {
 public:
  InhibitorLock() = default;
  ~InhibitorLock() { Release(); }
  InhibitorLock(const InhibitorLock&) = delete;
  InhibitorLock& operator=(const InhibitorLock&) = delete;

  // Takes the lock unless it is held; true when held. Without a system bus
  // or logind the upgrade goes on without it: the first such failure of this
  // object is told on standard error, later ones are not.
  bool Take();
  // Lets the lock go; safe from any thread, and when not held.
  void Release();
  bool Held() const { return fd_.load() >= 0; }

 private:
  std::atomic<int> fd_{-1};
  bool told_ = false;
};

}  // namespace tolvar
