/*
 * Routes the host's serial port and data pipe into a VirtualScanner running in the same process.
 * The constructor installs a serial opener and a pipe factory that both capture one Shared block.
 * Each port or pipe they create also holds that block and logs the host's bytes under its own
 * session index. Every call locks Shared's mutex and polls the scanner at NowMs() for bytes that
 * are due, queuing them locally until the host reads them. The destructor nulls the scanner
 * pointer, so ports and pipes that outlive the adapter find no device.
 */
#include "sim/adapters/in_process.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "link/serial_port.h"
#include "link/udp_op.h"
#include "platform/clock.h"

namespace tolvar::sim {

// Owned jointly by the adapter, the two installed lambdas and every open port or pipe, so it lives
// until the last of them is destroyed.
struct InProcessAdapter::Shared {
  std::mutex mutex;
  VirtualScanner* scanner = nullptr;  // null once the link is gone
  int comPort = 0;
  bool serialOpen = false;
  std::vector<Session> sessions;
  int64_t lastDeliveryMs = -1;

  // The host wrote `count` bytes in `session`. Call with the mutex held.
  void Write(size_t session, const uint8_t* buffer, int count, Link link) {
    // The scanner sees the bytes first, stamped with the current process-clock time. The index
    // stays valid because sessions are only ever appended.
    scanner->Receive(buffer, static_cast<size_t>(count), NowMs(), link);
    auto& w = sessions[session].written;
    w.insert(w.end(), buffer, buffer + count);
  }
};

namespace {

using Shared = InProcessAdapter::Shared;

// The serial port: bytes the device sent wait in `rx_` as in a driver's
// input queue until the host reads them.
class InProcessPort final : public SerialPort {
 public:
  InProcessPort(std::shared_ptr<Shared> shared, size_t session) : shared_(std::move(shared)), session_(session) {}

  // Polls into a throwaway buffer so answers that are due but unread are dropped. It then sets the
  // host rate to 0 and frees the single serial slot for the next open. It does nothing once the
  // adapter is gone.
  ~InProcessPort() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->scanner == nullptr) return;
    int64_t now = NowMs();
    std::vector<uint8_t> lost;
    shared_->scanner->Poll(now, lost, Link::Serial);
    shared_->scanner->SetHostRate(0, now);
    shared_->serialOpen = false;
  }

  int Waiting() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!Fill()) return -1;
    // Clamped to 1<<30 so the count always fits in an int.
    return static_cast<int>(std::min<size_t>(rx_.size(), 1 << 30));
  }

  int Read(uint8_t* buffer, int count) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!Fill()) return -1;
    // Fill runs before this check, so a lost device reports -1 even for an empty request.
    if (buffer == nullptr || count <= 0) return 0;
    int n = static_cast<int>(std::min<size_t>(rx_.size(), static_cast<size_t>(count)));
    std::copy(rx_.begin(), rx_.begin() + n, buffer);
    rx_.erase(rx_.begin(), rx_.begin() + n);
    if (n > 0) shared_->lastDeliveryMs = NowMs();
    return n;
  }

  // The third argument is ignored because the write completes at once.
  int Write(const uint8_t* buffer, int count, int) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->scanner == nullptr || shared_->scanner->Gone()) return -1;
    if (buffer == nullptr || count <= 0) return 0;
    shared_->Write(session_, buffer, count, Link::Serial);
    return count;
  }

 private:
  // Returns false once the adapter is destroyed or the scanner is gone. Otherwise it appends the
  // bytes due now to rx_.
  bool Fill() {
    if (shared_->scanner == nullptr || shared_->scanner->Gone()) return false;
    std::vector<uint8_t> bytes;
    shared_->scanner->Poll(NowMs(), bytes, Link::Serial);
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
    return true;
  }

  std::shared_ptr<Shared> shared_;
  size_t session_;
  std::deque<uint8_t> rx_;
};

// The data pipe: ready while the device shows its data-pipe mode; what was
// not read when the device vanished is lost with it.
class InProcessPipe final : public PipeBackend {
 public:
  InProcessPipe(std::shared_ptr<Shared> shared, size_t session) : shared_(std::move(shared)), session_(session) {}

  int State() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return Ready() ? PipeReady : 1;
  }

  int Read(uint8_t* buffer, int capacity) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Ready has already emptied rx_ here, so bytes queued before the pipe mode ended are lost.
    if (!Ready()) return 0;
    std::vector<uint8_t> bytes;
    shared_->scanner->Poll(NowMs(), bytes, Link::Pipe);
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
    // The poll above runs even with no buffer, so due bytes still wait in rx_ for a later Read.
    if (buffer == nullptr || capacity <= 0) return 0;
    int n = static_cast<int>(std::min<size_t>(rx_.size(), static_cast<size_t>(capacity)));
    std::copy(rx_.begin(), rx_.begin() + n, buffer);
    rx_.erase(rx_.begin(), rx_.begin() + n);
    if (n > 0) shared_->lastDeliveryMs = NowMs();
    return n;
  }

  int Write(const uint8_t* buffer, int count) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!Ready()) return -1;
    if (buffer == nullptr || count <= 0) return 0;
    shared_->Write(session_, buffer, count, Link::Pipe);
    return count;
  }

 private:
  // When the pipe is not ready, rx_ is cleared as a side effect.
  bool Ready() {
    bool ready = shared_->scanner != nullptr && shared_->scanner->PipeReady(NowMs());
    if (!ready) rx_.clear();
    return ready;
  }

  std::shared_ptr<Shared> shared_;
  size_t session_;
  std::deque<uint8_t> rx_;
};

}  // namespace

InProcessAdapter::InProcessAdapter(VirtualScanner& scanner, int comPort) : shared_(std::make_shared<Shared>()) {
  shared_->scanner = &scanner;
  shared_->comPort = comPort;
  std::shared_ptr<Shared> shared = shared_;
  // With comPort 10, open(10, 9600) succeeds. A second open(10, 9600) before the first port is
  // destroyed returns null, and so does open(3, 9600) or any rate of 0 or below.
  SetSerialPortOpener([shared](int port, int baudRate) -> std::unique_ptr<SerialPort> {
    std::lock_guard<std::mutex> lock(shared->mutex);
    // One open at a time, as the ports are opened exclusively.
    if (shared->scanner == nullptr || port != shared->comPort || baudRate <= 0 || shared->serialOpen ||
        shared->scanner->Gone()) {
      return nullptr;
    }
    int64_t now = NowMs();
    shared->scanner->SetHostRate(baudRate, now);
    shared->serialOpen = true;
    shared->sessions.push_back(Session{port, baudRate, now, {}});
    return std::make_unique<InProcessPort>(shared, shared->sessions.size() - 1);
  });
  SetPipeBackendFactory([shared]() -> std::unique_ptr<PipeBackend> {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->scanner == nullptr) return nullptr;
    // Pipe sessions carry port 0 and baud 0, which is how SerialOpenRates leaves them out.
    shared->sessions.push_back(Session{0, 0, NowMs(), {}});
    return std::make_unique<InProcessPipe>(shared, shared->sessions.size() - 1);
  });
}

// The hooks are removed first. The scanner pointer is then cleared under the lock, so a concurrent
// call either finishes first or sees null.
InProcessAdapter::~InProcessAdapter() {
  SetSerialPortOpener(nullptr);
  SetPipeBackendFactory(nullptr);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->scanner = nullptr;
}

std::vector<InProcessAdapter::Session> InProcessAdapter::Sessions() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->sessions;
}

std::vector<uint8_t> InProcessAdapter::Written() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::vector<uint8_t> all;
  // Sessions are concatenated in the order they were opened.
  for (const auto& s : shared_->sessions) all.insert(all.end(), s.written.begin(), s.written.end());
  return all;
}

std::vector<int> InProcessAdapter::SerialOpenRates() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::vector<int> rates;
  for (const auto& s : shared_->sessions) {
    if (s.port != 0) rates.push_back(s.baud);
  }
  return rates;
}

bool InProcessAdapter::SerialOpen() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->serialOpen;
}

int64_t InProcessAdapter::LastDeliveryMs() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->lastDeliveryMs;
}

}  // namespace tolvar::sim
