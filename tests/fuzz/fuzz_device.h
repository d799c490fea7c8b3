#pragma once
// A device for the fuzz targets that answers with the fuzz input, on the
// virtual clock, behind a serial port and the data pipe.
//
// The input is a script of chunks, each [control][count][count bytes]:
//   control bit 7   the chunk's delay starts at the host's next write (an
//                   answer); otherwise at the previous chunk's arrival
//   control bits 0-6  delay in steps of 50 ms (0 to 6350 ms)
// A chunk cut short by the end of the input carries what is left.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "link/device_channel.h"
#include "link/serial_port.h"
#include "link/udp_op.h"
#include "platform/clock.h"
#include "platform/program_folder.h"

namespace tolvar::fuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

// A private folder for the upgrade log and block files, made once and
// removed at exit.
inline const std::string& ScratchFolder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvar-fuzz.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    Check(mkdtemp(name.data()) != nullptr);
    return std::string(name.data());
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchFolder(), ec);
    });
    return true;
  }();
  (void)cleanup;
  return folder;
}

class ScriptedDevice {
 public:
  // The operator's stop: set once nothing has arrived or been written for
  // `idleBreakMs`, so that waits without a limit end.
  ScriptedDevice(const uint8_t* data, size_t size, std::atomic<int32_t>* userBreak = nullptr,
                 int idleBreakMs = 30000)
      : userBreak_(userBreak), idleBreakMs_(idleBreakMs), lastActivity_(NowMs()), armedAt_(NowMs()) {
    while (size > 0) {
      Chunk chunk;
      chunk.onWrite = (data[0] & 0x80) != 0;
      chunk.delayMs = (data[0] & 0x7F) * 50;
      size_t count = size > 1 ? std::min<size_t>(data[1], size - 2) : 0;
      chunk.bytes.assign(data + std::min<size_t>(2, size), data + std::min<size_t>(2, size) + count);
      chunks_.push_back(std::move(chunk));
      size_t used = std::min<size_t>(size, 2 + count);
      data += used;
      size -= used;
    }
  }

  // Bytes that have arrived by now, taken in order.
  int Read(uint8_t* buffer, int count) {
    Deliver();
    int n = std::min<int>(count, static_cast<int>(rx_.size()));
    std::copy(rx_.begin(), rx_.begin() + n, buffer);
    rx_.erase(rx_.begin(), rx_.begin() + n);
    return n;
  }
  int Waiting() {
    Deliver();
    return static_cast<int>(rx_.size());
  }
  void Written(const uint8_t* data, int count) {
    written.emplace_back(data, data + count);
    writes_.push_back(NowMs());
    lastActivity_ = NowMs();
  }

  // What the host wrote, one entry a write.
  std::vector<std::vector<uint8_t>> written;

 private:
  struct Chunk {
    bool onWrite = false;
    int delayMs = 0;
    std::vector<uint8_t> bytes;
  };

  void Deliver() {
    const int64_t now = NowMs();
    while (next_ < chunks_.size()) {
      const Chunk& chunk = chunks_[next_];
      int64_t start = armedAt_;
      if (chunk.onWrite) {
        if (writesUsed_ >= writes_.size()) break;  // no answer is due yet
        start = std::max(writes_[writesUsed_], armedAt_);
      }
      if (start + chunk.delayMs > now) break;
      rx_.insert(rx_.end(), chunk.bytes.begin(), chunk.bytes.end());
      armedAt_ = start + chunk.delayMs;
      lastActivity_ = armedAt_;
      if (chunk.onWrite) writesUsed_ = writes_.size();
      ++next_;
    }
    // Whatever is still due comes within 6350 ms of the last activity; a
    // chunk that waits for a write the host never makes never comes.
    if (userBreak_ && rx_.empty() && now - lastActivity_ > idleBreakMs_) {
      userBreak_->store(1);
    }
  }

  std::atomic<int32_t>* userBreak_;
  int idleBreakMs_;
  std::vector<Chunk> chunks_;
  size_t next_ = 0;
  std::deque<uint8_t> rx_;
  std::vector<int64_t> writes_;
  size_t writesUsed_ = 0;
  int64_t lastActivity_;
  int64_t armedAt_;
};

class DevicePort final : public SerialPort {
 public:
  explicit DevicePort(ScriptedDevice& device) : device_(device) {}
  int Waiting() override { return device_.Waiting(); }
  int Read(uint8_t* buffer, int count) override { return device_.Read(buffer, count); }
  int Write(const uint8_t* buffer, int count, int) override {
    device_.Written(buffer, count);
    return count;
  }

 private:
  ScriptedDevice& device_;
};

class DevicePipe final : public PipeBackend {
 public:
  explicit DevicePipe(ScriptedDevice& device) : device_(device) {}
  int State() override { return PipeReady; }
  int Read(uint8_t* buffer, int capacity) override { return device_.Read(buffer, capacity); }
  int Write(const uint8_t* buffer, int count) override {
    device_.Written(buffer, count);
    return count;
  }

 private:
  ScriptedDevice& device_;
};

// Virtual time for one thread: a sleep only adds to the time. (The shared
// VirtualClock also yields at every sleep so that other threads can move,
// which on a busy machine costs a time slice each.)
class FuzzClock final : public Clock {
 public:
  int64_t NowMs() override { return now_; }
  void SleepMs(int ms) override { now_ += ms > 0 ? ms : 0; }

 private:
  int64_t now_ = 1'000'000;
};

// Every serial port and the data pipe lead to `device` on a fresh virtual
// clock while this lives.
class DeviceScope {
 public:
  DeviceScope() { SetProgramFolderOverride(ScratchFolder()); }
  void Attach(ScriptedDevice& device) {
    SetSerialPortOpener([&device](int, int) { return std::make_unique<DevicePort>(device); });
    SetPipeBackendFactory([&device]() { return std::make_unique<DevicePipe>(device); });
  }
  ~DeviceScope() {
    SetSerialPortOpener(nullptr);
    SetPipeBackendFactory(nullptr);
    DeviceChannel().Close();  // closing any channel lets go of the process's pipe
  }
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;

  FuzzClock clock;
  ScopedProcessClock scopedClock{clock};
};

}  // namespace tolvar::fuzz
