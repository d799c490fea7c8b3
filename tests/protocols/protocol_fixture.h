#pragma once
// Shared pieces of the protocol tests: a virtual clock with sleep hooks, a
// device scripted byte for byte behind a COM port and the data pipe, and a
// fixture that gives every test its own upgrade log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "link/device_channel.h"
#include "link/serial_port.h"
#include "link/udp_op.h"
#include "platform/clock.h"
#include "platform/program_folder.h"
#include "support/package_writer.h"

namespace tolvar::test {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The virtual clock, with a hook that runs at every sleep before time
// moves: it sees the state at the moment the code under test goes to sleep.
class HookedClock final : public Clock {
 public:
  int64_t NowMs() override { return clock_.NowMs(); }
  void SleepMs(int ms) override {
    if (hook_) hook_();
    clock_.SleepMs(ms);
  }
  // Replaces the hook (nullptr: none). Set it before the code under test
  // runs, and clear it before what it refers to goes away.
  void SetHook(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  VirtualClock clock_;
  std::function<void()> hook_;
};

// A device scripted byte for byte on the process clock. COM port kPort opens
// at any rate (every other number fails); the data pipe leads here too.
class ScriptedDevice {
 public:
  static constexpr int kPort = 3;

  struct Write {
    int64_t atMs;
    int baud;  // 0: through the data pipe
    Bytes bytes;
  };
  struct Open {
    int64_t atMs;
    int port;
    int baud;
  };
  using Handler = std::function<void(ScriptedDevice&, const Write&)>;

  ScriptedDevice();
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
  std::atomic<bool> gone{false};  // every port call fails from now on
  // Runs at every pipe state poll (the tests' way to act between polls).
  std::function<void()> onPipePoll;

  // Used by the port and the pipe.
  int Available();
  int Take(uint8_t* buffer, int count);
  void Record(int baud, const uint8_t* data, int count);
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

// Occurrences of `needle` in `hay`.
size_t Count(std::string_view hay, std::string_view needle);
// Occurrences of a byte string in `hay`.
size_t CountBytes(const Bytes& hay, const Bytes& needle);

// Every test gets its own program folder (and so its own upgrade log) and
// runs on the hooked virtual clock.
class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest();
  ~ProtocolTest() override;

  // The upgrade log file as stored.
  std::string RawLog() const;
  // The texts of the Log calls: the stored file with the line feeds turned
  // back (one CR before every LF dropped) and the start and end lines cut.
  std::string Texts() const;
  // Writes a block file into the program folder; returns its path.
  std::string BlockFile(const std::string& name, const Bytes& bytes) const;

  HookedClock clock;
  ScopedProcessClock scopedClock{clock};
  ScratchFolder folder;
};

}  // namespace tolvar::test
