#include "protocol_fixture.h"

#include <algorithm>
#include <memory>

namespace tolvar::test {

namespace {

class ScriptedPort final : public SerialPort {
 public:
  ScriptedPort(ScriptedDevice& device, int baud) : device_(device), baud_(baud) {}
  ~ScriptedPort() override { device_.Closed(); }

  int Waiting() override { return device_.gone ? -1 : device_.Available(); }
  int Read(uint8_t* buffer, int count) override {
    if (device_.gone) return -1;
    return device_.Take(buffer, count);
  }
  int Write(const uint8_t* buffer, int count, int) override {
    if (device_.gone) return -1;
    device_.Record(baud_, buffer, count);
    return count;
  }

 private:
  ScriptedDevice& device_;
  int baud_;
};

class ScriptedPipe final : public PipeBackend {
 public:
  explicit ScriptedPipe(ScriptedDevice& device) : device_(device) {}

  int State() override {
    if (device_.onPipePoll) device_.onPipePoll();
    return Ready() ? PipeReady : 1;
  }
  int Read(uint8_t* buffer, int capacity) override { return Ready() ? device_.Take(buffer, capacity) : 0; }
  int Write(const uint8_t* buffer, int count) override {
    if (!Ready()) return -1;
    device_.Record(0, buffer, count);
    return count;
  }

 private:
  bool Ready() const { return device_.pipeReady && !device_.gone; }
  ScriptedDevice& device_;
};

}  // namespace

ScriptedDevice::ScriptedDevice() {
  SetSerialPortOpener([this](int port, int baud) -> std::unique_ptr<SerialPort> {
    if (port != kPort || gone || serialOpen_.load() > 0 || baud == refuseBaud) return nullptr;
    Opened(port, baud);
    return std::make_unique<ScriptedPort>(*this, baud);
  });
  SetPipeBackendFactory([this]() -> std::unique_ptr<PipeBackend> {
    if (gone) return nullptr;
    Opened(0, 0);
    return std::make_unique<ScriptedPipe>(*this);
  });
}

ScriptedDevice::~ScriptedDevice() {
  SetSerialPortOpener(nullptr);
  SetPipeBackendFactory(nullptr);
  // No pipe handle may outlive the device it leads to.
  if (usbPipeOpen.load()) {
    close_udp_ex(usbPipeHandle.load());
    usbPipeOpen = 0;
    usbPipeHandle = 0;
  }
}

void ScriptedDevice::OnWrite(Handler handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void ScriptedDevice::Send(const Bytes& bytes, int delayMs) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int64_t due = std::max(NowMs() + delayMs, lastDue_);
  for (uint8_t b : bytes) queue_.emplace(due, b);
  lastDue_ = due;
}

void ScriptedDevice::SendAt(int64_t atMs, const Bytes& bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (uint8_t b : bytes) queue_.emplace(atMs, b);
  lastDue_ = std::max(lastDue_, atMs);
}

int ScriptedDevice::Available() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int64_t now = NowMs();
  int n = 0;
  for (auto it = queue_.begin(); it != queue_.end() && it->first <= now; ++it) ++n;
  return n;
}

int ScriptedDevice::Take(uint8_t* buffer, int count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int64_t now = NowMs();
  int n = 0;
  while (n < count && !queue_.empty() && queue_.begin()->first <= now) {
    buffer[n++] = queue_.begin()->second;
    queue_.erase(queue_.begin());
  }
  return n;
}

void ScriptedDevice::Record(int baud, const uint8_t* data, int count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Write w{NowMs(), baud, Bytes(data, data + count)};
  writes_.push_back(w);
  for (auto& handler : handlers_) handler(*this, w);
}

void ScriptedDevice::Opened(int port, int baud) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  opens_.push_back(Open{NowMs(), port, baud});
  if (port != 0) ++serialOpen_;
}

std::vector<ScriptedDevice::Write> ScriptedDevice::Writes() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return writes_;
}

Bytes ScriptedDevice::Written() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Bytes all;
  for (const auto& w : writes_) all.insert(all.end(), w.bytes.begin(), w.bytes.end());
  return all;
}

std::vector<ScriptedDevice::Open> ScriptedDevice::Opens() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return opens_;
}

ScriptedDevice::Handler AnswerBytes(std::map<uint8_t, Bytes> answers, int delayMs) {
  return [answers = std::move(answers), delayMs](ScriptedDevice& device, const ScriptedDevice::Write& w) {
    for (uint8_t b : w.bytes) {
      auto it = answers.find(b);
      if (it != answers.end()) device.Send(it->second, delayMs);
    }
  };
}

size_t Count(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

size_t CountBytes(const Bytes& hay, const Bytes& needle) {
  if (needle.empty() || hay.size() < needle.size()) return 0;
  size_t n = 0;
  for (auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end()); it != hay.end();
       it = std::search(it + static_cast<ptrdiff_t>(needle.size()), hay.end(), needle.begin(), needle.end())) {
    ++n;
  }
  return n;
}

ProtocolTest::ProtocolTest() { SetProgramFolderOverride(folder.path()); }

ProtocolTest::~ProtocolTest() { SetProgramFolderOverride(""); }

std::string ProtocolTest::RawLog() const {
  auto bytes = LoadFileBytes(folder.File("UpgradeLog.log"));
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string ProtocolTest::Texts() const {
  std::string raw = RawLog();
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  // "===== Start: ...  \n" ahead, "\n===== End: ...  \n" behind.
  size_t body = text.find('\n');
  body = body == std::string::npos ? text.size() : body + 1;
  size_t end = text.rfind("\n===== End: ");
  if (end == std::string::npos || end < body) end = text.size();
  return text.substr(body, end - body);
}

std::string ProtocolTest::BlockFile(const std::string& name, const Bytes& bytes) const {
  std::string path = folder.File(name);
  EXPECT_TRUE(SaveFileBytes(path, bytes));
  return path;
}

}  // namespace tolvar::test
