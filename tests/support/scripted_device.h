#pragma once
// A device scripted byte for byte on the process clock, behind COM ports and
// the data pipe. The test plays the device's side (timed answers to what the
// code under test writes) and sets the faults the virtual scanner does not
// have on purpose: a rate or every port refused, bytes already queued at
// every open, a port that never runs dry.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "support/bytes.h"

namespace tolvar::test {

class ScriptedDevice {
 public:
  static constexpr int kPort = 3;

  struct Write {
    int64_t atMs;
    int port;  // 0: through the data pipe
    int baud;  // 0: through the data pipe
    Bytes bytes;
  };
  struct Open {
    int64_t atMs;
    int port;
    int baud;
  };
  using Handler = std::function<void(ScriptedDevice&, const Write&)>;

  // The COM ports in `ports` lead here at any rate, one open at a time (every
  // other number fails to open); the data pipe leads here too.
  explicit ScriptedDevice(std::set<int> ports = {kPort});
  ~ScriptedDevice();
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  // Called for every write (the device's side of the exchange).
  void OnWrite(Handler handler);
  // Bytes readable `delayMs` from now, behind everything already queued.
  void Send(const Bytes& bytes, int delayMs = 0);
  // Bytes readable from `atMs` on (absolute process-clock time).
  void SendAt(int64_t atMs, const Bytes& bytes);

  std::vector<Write> Writes() const;
  Bytes Written() const;  // every write joined
  std::vector<Open> Opens() const;
  bool SerialOpen() const { return serialOpen_.load() > 0; }

  std::atomic<bool> pipeReady{true};
  std::atomic<int> refuseBaud{-1};  // serial opens at this rate fail
  std::atomic<bool> gone{false};    // every port call fails from now on
  // Runs at every pipe state poll (the tests' way to act between polls).
  std::function<void()> onPipePoll;
  int queuedAtOpen = 0;  // bytes queued at every serial open
  int streamMs = 0;      // for this long after a serial open one more byte is
                         // always waiting, and each read takes 1 ms

  // Used by the port and the pipe.
  int Available();
  int Take(uint8_t* buffer, int count);
  void Record(int port, int baud, const uint8_t* data, int count);
  void Opened(int port, int baud);
  void Closed() { --serialOpen_; }

 private:
  mutable std::recursive_mutex mutex_;
  std::multimap<int64_t, uint8_t> queue_;
  int64_t lastDue_ = 0;
  std::vector<Write> writes_;
  std::vector<Open> opens_;
  std::vector<Handler> handlers_;
  std::atomic<int> serialOpen_{0};
};

// Answers bytes by a table: each written byte that has an entry gets that
// answer `delayMs` later.
ScriptedDevice::Handler AnswerBytes(std::map<uint8_t, Bytes> answers, int delayMs = 1);

// Answers every write that is exactly `request` with `answer`, `delayMs` later.
ScriptedDevice::Handler AnswerWrite(Bytes request, Bytes answer, int delayMs = 0);

}  // namespace tolvar::test
