/*
 * Stands in for the serial port opener and the pipe backend, so that opens of the listed COM ports
 * and of the data pipe all reach one ScriptedDevice. Ports and pipes read from its queue of timed
 * bytes and pass what they write to Record, which logs it and runs each OnWrite handler; handlers
 * call Send or SendAt to queue answers, which become readable once the process clock reaches their
 * due time. One recursive mutex guards the queue and the logs, so a handler may call Send from
 * inside Record. The constructor installs the opener and factory and the destructor removes them;
 * ports and pipes keep a reference to the device.
 */
#include "support/scripted_device.h"

#include <algorithm>
#include <memory>

#include "link/device_channel.h"
#include "link/serial_port.h"
#include "link/udp_op.h"
#include "platform/clock.h"

namespace tolvar::test {

namespace {

// A COM port backed by the device; its destructor calls Closed, which frees the device for the
// next serial open.
class ScriptedPort final : public SerialPort {
 public:
  ScriptedPort(ScriptedDevice& device, int port, int baud)
      : device_(device), port_(port), baud_(baud), openedMs_(NowMs()) {}
  ~ScriptedPort() override { device_.Closed(); }

  int Waiting() override {
    // Once `gone` is set, every call returns -1.
    if (device_.gone) return -1;
    return Streaming() ? 1 : device_.Available();
  }
  int Read(uint8_t* buffer, int count) override {
    if (device_.gone) return -1;
    // While streaming, the queue is ignored and each read gives one 0x55 after 1 ms of process
    // clock.
    if (Streaming()) {
      SleepMs(1);
      buffer[0] = 0x55;
      return 1;
    }
    return device_.Take(buffer, count);
  }
  int Write(const uint8_t* buffer, int count, int) override {
    if (device_.gone) return -1;
    // Always reports every byte as written.
    device_.Record(port_, baud_, buffer, count);
    return count;
  }

 private:
  bool Streaming() const { return NowMs() - openedMs_ < device_.streamMs; }

  ScriptedDevice& device_;
  int port_;
  int baud_;
  int64_t openedMs_;
};

class ScriptedPipe final : public PipeBackend {
 public:
  explicit ScriptedPipe(ScriptedDevice& device) : device_(device) {}

  // onPipePoll runs before readiness is checked, so a test can set pipeReady or gone there and the
  // same poll sees it.
  int State() override {
    if (device_.onPipePoll) device_.onPipePoll();
    return Ready() ? PipeReady : 1;
  }
  // When not ready, reads give 0 and writes give -1.
  int Read(uint8_t* buffer, int capacity) override { return Ready() ? device_.Take(buffer, capacity) : 0; }
  int Write(const uint8_t* buffer, int count) override {
    if (!Ready()) return -1;
    // Pipe writes are logged as port 0, rate 0.
    device_.Record(0, 0, buffer, count);
    return count;
  }

 private:
  bool Ready() const { return device_.pipeReady && !device_.gone; }
  ScriptedDevice& device_;
};

}  // namespace

ScriptedDevice::ScriptedDevice(std::set<int> ports) {
  SetSerialPortOpener([this, ports = std::move(ports)](int port, int baud) -> std::unique_ptr<SerialPort> {
    // Fails when the port is not listed, the device is gone, a serial port is still open, or the
    // rate is refuseBaud: with refuseBaud 115200, an open at 115200 fails and one at 9600
    // succeeds.
    if (!ports.contains(port) || gone || serialOpen_.load() > 0 || baud == refuseBaud) return nullptr;
    Opened(port, baud);
    // Queued through Send, so these bytes come after any already queued.
    if (queuedAtOpen > 0) Send(Bytes(static_cast<size_t>(queuedAtOpen), 0x55));
    return std::make_unique<ScriptedPort>(*this, port, baud);
  });
  SetPipeBackendFactory([this]() -> std::unique_ptr<PipeBackend> {
    if (gone) return nullptr;
    // Pipe opens are logged as port 0 and do not count as serial opens, so they do not block a COM
    // port open.
    Opened(0, 0);
    return std::make_unique<ScriptedPipe>(*this);
  });
}

ScriptedDevice::~ScriptedDevice() {
  // Removed first, so no new port or pipe is made during teardown.
  SetSerialPortOpener(nullptr);
  SetPipeBackendFactory(nullptr);
  // No pipe handle may outlive the device it leads to.
  DeviceChannel().Close();  // closing any channel lets go of the process's pipe
}

void ScriptedDevice::OnWrite(Handler handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void ScriptedDevice::Send(const Bytes& bytes, int delayMs) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Never earlier than the last due time: Send(a, 50) at 0 is due at 50, then Send(b) at 10 is
  // also due at 50, and the multimap keeps b after a.
  int64_t due = std::max(NowMs() + delayMs, lastDue_);
  for (uint8_t b : bytes) queue_.emplace(due, b);
  lastDue_ = due;
}

void ScriptedDevice::SendAt(int64_t atMs, const Bytes& bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Not clamped, so bytes may be due before ones already queued; it still raises lastDue_ so later
  // Send calls queue behind them.
  for (uint8_t b : bytes) queue_.emplace(atMs, b);
  lastDue_ = std::max(lastDue_, atMs);
}

int ScriptedDevice::Available() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int64_t now = NowMs();
  int n = 0;
  // Counts only bytes already due, in due order.
  for (auto it = queue_.begin(); it != queue_.end() && it->first <= now; ++it) ++n;
  return n;
}

int ScriptedDevice::Take(uint8_t* buffer, int count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int64_t now = NowMs();
  int n = 0;
  // Takes due bytes from the front only; bytes not yet due stay queued.
  while (n < count && !queue_.empty() && queue_.begin()->first <= now) {
    buffer[n++] = queue_.begin()->second;
    queue_.erase(queue_.begin());
  }
  return n;
}

void ScriptedDevice::Record(int port, int baud, const uint8_t* data, int count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Write w{NowMs(), port, baud, Bytes(data, data + count)};
  writes_.push_back(w);
  // Handlers run in the order they were added, under the lock.
  for (auto& handler : handlers_) handler(*this, w);
}

void ScriptedDevice::Opened(int port, int baud) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  opens_.push_back(Open{NowMs(), port, baud});
  // Port 0 is the pipe, which does not count as a serial open.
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

// Each byte is looked up on its own, so a write of {1, 1} with an entry for 1 queues that answer
// twice.
ScriptedDevice::Handler AnswerBytes(std::map<uint8_t, Bytes> answers, int delayMs) {
  return [answers = std::move(answers), delayMs](ScriptedDevice& device, const ScriptedDevice::Write& w) {
    for (uint8_t b : w.bytes) {
      auto it = answers.find(b);
      if (it != answers.end()) device.Send(it->second, delayMs);
    }
  };
}

ScriptedDevice::Handler AnswerWrite(Bytes request, Bytes answer, int delayMs) {
  return [request = std::move(request), answer = std::move(answer), delayMs](ScriptedDevice& device,
                                                                             const ScriptedDevice::Write& w) {
    // Matches only one whole write; a request split over two writes gets no answer.
    if (w.bytes == request) device.Send(answer, delayMs);
  };
}

}  // namespace tolvar::test
