#pragma once
// Runs a VirtualScanner as the USB data pipe behind the Unix-domain stream
// socket that TOLVAR_USB_PIPE names: the program's pipe library connects as a
// client and bytes pass unchanged. The socket listens only while the model
// shows its data-pipe mode, so the pipe is not ready while the device is
// restarting or in another mode.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/virtual_scanner.h"

namespace tolvar::sim {

class SocketAdapter {
 public:
  SocketAdapter(VirtualScanner& scanner, std::string path);
  ~SocketAdapter();
  SocketAdapter(const SocketAdapter&) = delete;
  SocketAdapter& operator=(const SocketAdapter&) = delete;

  // Called on the socket thread with every run of bytes read from the program
  // (fromHost) or sent to it, as it happens (benchmarks time the exchange).
  // Set before Start.
  void SetTap(std::function<void(bool fromHost, const uint8_t* bytes, size_t count)> tap) { tap_ = std::move(tap); }

  bool Start(std::string* error = nullptr);
  void Stop();  // closes and removes the socket

  const std::string& Path() const { return path_; }
  bool Connected() const { return connected_.load(); }
  std::vector<uint8_t> Written() const;  // every byte the program sent

 private:
  void Loop();
  bool Listen();
  void CloseAll();

  VirtualScanner& scanner_;
  std::string path_;
  int listen_ = -1;
  int client_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  mutable std::mutex mutex_;
  std::vector<uint8_t> written_;
  std::function<void(bool, const uint8_t*, size_t)> tap_;
};

}  // namespace tolvar::sim
