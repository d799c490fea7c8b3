#pragma once
// A serial device scripted byte for byte, for what the virtual scanner does
// not do on purpose: a given number of bytes already queued at every open,
// replies of any length to the identification query, a port that never runs
// dry.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "discovery/identification.h"
#include "link/serial_port.h"
#include "platform/clock.h"

namespace tolvar::test {

struct ScriptedDevice {
  std::vector<uint8_t> reply;  // answer to the identification query
  bool answerProbe = true;     // '?' -> '!'
  int preload = 0;             // bytes queued at every open
  int streamMs = 0;            // for this long after an open one more byte is always
                               // waiting, and each read takes 1 ms
  int opens = 0;
  int openNow = 0;
  std::vector<uint8_t> written;
};

class ScriptedPort final : public SerialPort {
 public:
  explicit ScriptedPort(ScriptedDevice& device) : device_(device), openedMs_(NowMs()) {
    ++device_.opens;
    ++device_.openNow;
    rx_.assign(static_cast<size_t>(device_.preload), 0x55);
  }
  ~ScriptedPort() override { --device_.openNow; }

  int Waiting() override { return Streaming() ? 1 : static_cast<int>(rx_.size()); }
  int Read(uint8_t* buffer, int count) override {
    if (Streaming()) {
      SleepMs(1);
      buffer[0] = 0x55;
      return 1;
    }
    int n = std::min<int>(count, static_cast<int>(rx_.size()));
    std::copy(rx_.begin(), rx_.begin() + n, buffer);
    rx_.erase(rx_.begin(), rx_.begin() + n);
    return n;
  }
  int Write(const uint8_t* buffer, int count, int) override {
    device_.written.insert(device_.written.end(), buffer, buffer + count);
    sent_.insert(sent_.end(), buffer, buffer + count);
    if (count == 1 && buffer[0] == '?' && device_.answerProbe) rx_.push_back('!');
    if (sent_.size() >= sizeof IdentificationQuery &&
        std::equal(sent_.end() - sizeof IdentificationQuery, sent_.end(), IdentificationQuery)) {
      rx_.insert(rx_.end(), device_.reply.begin(), device_.reply.end());
    }
    return count;
  }

 private:
  bool Streaming() const { return NowMs() - openedMs_ < device_.streamMs; }

  ScriptedDevice& device_;
  int64_t openedMs_;
  std::deque<uint8_t> rx_;
  std::vector<uint8_t> sent_;
};

// Every COM port leads to `device` while this lives.
class ScriptedPorts {
 public:
  explicit ScriptedPorts(ScriptedDevice& device) {
    SetSerialPortOpener([&device](int, int) { return std::make_unique<ScriptedPort>(device); });
  }
  ~ScriptedPorts() { SetSerialPortOpener(nullptr); }
  ScriptedPorts(const ScriptedPorts&) = delete;
  ScriptedPorts& operator=(const ScriptedPorts&) = delete;
};

// An identification reply frame around `text`: five header bytes, the text,
// one trailer byte.
inline std::vector<uint8_t> ReplyFrame(const std::string& text) {
  std::vector<uint8_t> frame = {0x7E, 0x00, 0x00, 0x00, 0x33};
  frame.insert(frame.end(), text.begin(), text.end());
  frame.push_back(0xAA);
  return frame;
}

}  // namespace tolvar::test
