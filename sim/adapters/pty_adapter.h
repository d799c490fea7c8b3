#pragma once
// Runs a VirtualScanner behind a kernel pseudo-terminal in real time: the
// program opens the slave as its COM port; a thread here reads the master,
// takes the rate the program set on the slave (read from the master side),
// feeds the model and writes its answers back. Works across the program
// closing and reopening the slave. Also writes the TOLVAR_SERIALCOMM line for
// the port and keeps the TOLVAR_USB_DEVICES file in step with the model's USB
// mode.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/virtual_scanner.h"

namespace tolvar::sim {

struct PtyOptions {
  int comPort = 10;
  std::string deviceName;      // serial-port map device name; empty: "\Device\com0com<port>"
  std::string serialCommFile;  // TOLVAR_SERIALCOMM file to write; empty: none
  std::string usbDevicesFile;  // TOLVAR_USB_DEVICES file to keep; empty: none
  std::string usbSerial = "sim0";
  // Where the scanner is plugged in. When set, its lines carry it and the
  // two files are shared with other scanners: each keeps only its own lines;
  // and, being on USB, it has a tty only while in its USB COM mode.
  std::string usbPath;
};

// Writes `content` to a temporary name beside `path` and renames it over.
bool WriteFileAtomically(const std::string& path, const std::string& content);
// In a file shared by several writers (a lock file beside it keeps them
// apart): replaces the lines that end in TAB + `owner` with `lines`.
bool ReplaceOwnLines(const std::string& path, const std::string& owner, const std::string& lines);

class PtyAdapter {
 public:
  PtyAdapter(VirtualScanner& scanner, PtyOptions options);
  ~PtyAdapter();
  PtyAdapter(const PtyAdapter&) = delete;
  PtyAdapter& operator=(const PtyAdapter&) = delete;

  // Called on the device thread with every run of bytes read from the program
  // (fromHost) or written to it, as it happens (benchmarks time the
  // exchange). Set before Start.
  void SetTap(std::function<void(bool fromHost, const uint8_t* bytes, size_t count)> tap) { tap_ = std::move(tap); }

  // Creates the pty, writes the files and starts the thread.
  bool Start(std::string* error = nullptr);
  void Stop();

  const std::string& SlavePath() const { return slavePath_; }
  // The serial-port map line: device name, TAB, "COM<n>", TAB, slave path
  // (and TAB, USB port path when it has one).
  std::string SerialCommLine() const;
  // The rate the program set on the slave, as last read; 0 while no slave is open.
  int HostRate() const { return hostRate_.load(); }
  // Every byte the program wrote.
  std::vector<uint8_t> Written() const;
  // The device went away (fault) and the master was closed.
  bool Closed() const { return closed_.load(); }
  // The scanner's cable is pulled and put back, on the adapter's clock; the
  // serial-port map and the USB device list follow.
  void Unplug();
  void PlugIn();

 private:
  void Loop();
  void WriteUsbDevices(int mode);
  bool WriteHookFile(const std::string& path, const std::string& lines);

  VirtualScanner& scanner_;
  PtyOptions options_;
  int master_ = -1;
  std::string slavePath_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> hostRate_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  std::vector<uint8_t> written_;
  std::function<void(bool, const uint8_t*, size_t)> tap_;
};

}  // namespace tolvar::sim
