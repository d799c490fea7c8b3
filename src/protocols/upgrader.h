#pragma once
// The upgrader base: one block's parameters and live state, the device
// channel and the upgrade log. The classic serial protocol is an operation of
// the base; the USB V1 and text-command protocols override the virtual runs.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "link/device_channel.h"
#include "protocols/upgrade_phase.h"
#include "protocols/upgrade_result.h"

namespace tolvar {

// Milliseconds between two clock readings, whichever is later.
int ElapsedMs(int64_t t1, int64_t t0);

// Name of the upgrade log in the program's folder.
constexpr const char* kUpgradeLogName = "UpgradeLog.log";
// Where the upgrade log is written: LogFolder() + "/UpgradeLog.log".
std::string UpgradeLogPath();

// In a silent run nobody can press STOP: a wait that has no limit of its
// own, or one that the device keeps going without moving on (keep-alives,
// stray bytes), ends as Timeout after this long. Longer than any limit the
// protocols set (80 s of programming); each protocol's file asserts that for
// its own limits.
constexpr int kSilentRunWaitMs = 90000;

// How long the boot-ROM probe (classic and text-command loaders) goes on at
// most when nothing answers, before it gives up with UnknownError.
int BootRomProbeLimitMs();

class CkVEXUgd {
 public:
  CkVEXUgd();
  virtual ~CkVEXUgd();
  CkVEXUgd(const CkVEXUgd&) = delete;
  CkVEXUgd& operator=(const CkVEXUgd&) = delete;

  // Virtual operations, in slot order.
  virtual int RunCommandUpgrade();
  virtual int RunUsbV1Upgrade();
  virtual void SetFileType(std::string text);

  int RunClassicUpgrade();
  // Before anything goes to the device: the proxy loader that
  // RunClassicUpgrade would send can be loaded. 0, or OpenFileFailed after
  // reporting it (fileName names the missing loader, or the file that is not
  // one) with the stage at Finished.
  int FindProxyLoader();

  // Appends printf-style text to the upgrade log (cut to 259 characters);
  // returns the number of characters written, 0 when the log is closed.
  int Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void WriteEndStamp();
  void ReportResult(int code);
  int SendRebootCommand();
  void SetLoaderName(const std::string& name) { loaderName = name; }
  // Records the phase the block has reached and, when it changed, tells
  // `onPhase` (on the thread that runs the block).
  void SetPhase(UpgradePhase next);
  // A wait of the flash writing begins (or a sign of life starts it again).
  // `perSign`: the limit holds between the scanner's signs of life.
  void FlashWait(int limitMs, int64_t endsMs, bool perSign = false) {
    flashWaitLimitMs = limitMs;
    flashEndsMs = endsMs;
    flashLimitPerSign = perSign;
  }
  // How long the flash writing may still take; -1 outside it.
  int64_t FlashLeftMs() const;
  // Every block reports its phases and its flash writing afresh.
  void ReportAfresh() {
    phase = -1;
    flashEndsMs = -1;
  }

  // Steps of the classic protocol; the text-command protocol shares the probe
  // and the handshake.
  int ProbeBootRom();
  int RebootFromApplication();
  int SendProxyLoader();
  int Handshake(int sendByte, int expectByte, int timeoutMs, int maxErrors);
  int SendFrame(const uint8_t* data);
  int SendFirmware();
  int AwaitFlashing();

  // Fields, in declaration order.
  FILE* logFile = nullptr;
  DeviceChannel channel;
  int32_t port = 5;
  int32_t bulkToSerial = 0;
  uint32_t baudRate = 115200;
  std::string loaderName;
  std::string firmwarePath;
  std::string fileType;
  int32_t probeEnabled = 1;
  int32_t frameSize = 14;
  int32_t address = 1;
  int32_t errorCount = 0;
  std::atomic<int32_t> stage{Probing};
  std::atomic<int32_t> userBreak{0};
  std::atomic<int32_t> totalBytes{0};
  std::atomic<int32_t> sentBytes{0};
  uint8_t badByte = 0;
  char fileName[256] = {};
  int32_t bootKind = 0;
  int32_t bootBlock = 0;
  int32_t lastBlock = 1;
  int32_t silentRun = 0;  // the job runs unattended (set by the worker)
  std::atomic<int32_t> phase{-1};  // the last UpgradePhase set; -1 before any
  // While the device writes its flash: the time limit of the wait in
  // progress, and the latest time (process clock) the writing can end if the
  // device gives no further sign of life; -1 outside it. The operator sees
  // them; nothing here waits on them.
  std::atomic<int32_t> flashWaitLimitMs{0};
  std::atomic<int64_t> flashEndsMs{-1};
  std::atomic<bool> flashLimitPerSign{false};
  // The device went away during the run (unplugged), as the channel saw it
  // when the result was reported.
  bool deviceWentAway = false;
  // Set by the worker before a run; must return at once.
  std::function<void(UpgradePhase)> onPhase;

  // In a silent run, a wait that began at `sinceMs` has lasted
  // kSilentRunWaitMs; never outside one.
  bool SilentLimitPassed(int64_t sinceMs) const;

 protected:
  // Length of an open block file, read position back at its start; -1 when
  // it cannot be measured or does not fit the 32-bit byte counts.
  static int32_t FileLength(FILE* file);
  // Frames of `frameSize` bytes that carry `total` bytes (the last one may be
  // partly filler).
  static int FrameCount(int total, int frameSize) { return total / frameSize + (total % frameSize ? 1 : 0); }
  // Copies `path` into fileName, cut to 255 characters.
  void SetFileName(const std::string& path);
  // Sleeps `ms`; when the operator has broken off, closes the channel and
  // returns true.
  bool SleepAndCheckBreak(int ms);
  // The same for a long pause, which hears the break every 10 ms.
  bool PauseAndCheckBreak(int ms);
  // The same between polls for an answer: on the real clock the sleep ends
  // as soon as input arrives.
  bool AwaitInputAndCheckBreak(int ms);
  // Reads one byte, sleeping `pollMs` between attempts, for at most
  // `limitMs` (no limit when negative; kSilentRunWaitMs in a silent run).
  // Returns 1 with the byte, 0 when the limit passed or at once when the
  // device is gone, UserBreak when the operator broke off (channel closed).
  // The limit counts from `sinceMs` when given, else from the call.
  int WaitByte(uint8_t& byte, int pollMs, int limitMs, int64_t sinceMs = -1);
  // Reads and drops what is waiting, up to `chunk` bytes a read, `pollMs`
  // between reads, until a read finds nothing. 0, UserBreak, or Timeout when
  // input still comes after kSilentRunWaitMs of a silent run.
  int DiscardInput(int pollMs, int chunk = 1);

 private:
  int ClassicSteps();
  void WriteLog(const char* text, size_t length);
};

}  // namespace tolvar
