#pragma once
// What happens in a run, as values: the scanner found and identified, the
// file checked, the job's phases and progress, every text of the log pane
// and the outcome. The worker, the monitor, identification and the readiness
// check emit them; the window, a silent run's output and any other reader
// subscribe.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "protocols/upgrade_phase.h"

namespace tolvar {

// How the scanner sits on USB.
enum class UsbMode {
  Com,          // its virtual COM port: the mode an upgrade needs
  DataPipe,     // the data pipe: no tty
  HidKeyboard,  // a keyboard: cannot be upgraded
  NotUsb,       // no known USB device (a real serial port, or unplugged)
};
// From ScanUsbDevices' number (0, 3 and 7 are COM modes; 1 pipe; 2 HID).
UsbMode UsbModeOf(int scanResult);
const char* UsbModeName(UsbMode mode);  // "COM", "data pipe", "HID keyboard", "not USB"

// Identification is about to talk to the port; the USB mode it found.
struct ScannerFound {
  std::string portName;  // "COM65", "USB" for the data pipe
  std::string node;      // "/dev/ttyACM0"; "" when the port has none
  UsbMode usbMode = UsbMode::NotUsb;
  std::string usbPath;   // USB port path ("1-1.3") when known
};

struct ScannerIdentified {
  std::string model;            // the model table's name, "" when none matched
  std::string hardwareName;     // what the job goes on with
  std::string firmwareVersion;  // "" when the reply names none
  std::string serial;           // "" when the reply carries none
  std::string information;      // the device information text shown
};

struct ScannerNotIdentified {
  std::string why;  // plain words: "the port did not open", ...
};

enum class FileVerdict {
  Suits,        // FLASH may be pressed
  Doubtful,     // a plain file whose signature fits only weakly: FLASH allowed, file in red
  DoesNotSuit,  // for another product
  Damaged,      // a package that did not read cleanly
  NoFile,       // none chosen, or it cannot be read
};
const char* FileVerdictName(FileVerdict verdict);  // "suits", "doubtful", ...

struct FileChecked {
  FileVerdict verdict = FileVerdict::NoFile;
  std::string file;  // as the settings name it
  bool package = false;
  std::string version, release, engine, products;  // a package's trailer texts
  std::string hardwareName;  // what the file was checked against
};

// The worker started: FLASH reads STOP.
struct JobStarted {
  int blockCount = 0;
};

struct PhaseChanged {
  UpgradePhase phase = UpgradePhase::WaitingForLoader;
  int block = 0;  // 0-based; the job's last block for the phases after it
  int blockCount = 0;
};

// The transfer of a block, as the monitor sees it on its ticks.
struct Progress {
  int block = 0;
  int blockCount = 0;
  int64_t blockSent = 0, blockTotal = 0;
  int64_t jobSent = 0, jobTotal = 0;  // the blocks before this one count whole
  int percent = 0;       // the progress bar's position
  bool sending = false;  // false once the block's data has gone (or it ended)
  // The block's data has gone and the scanner writes its flash: what it does
  // now, the time limit of that wait, and how long it may take at most if it
  // gives no further sign of life (-1: not known).
  bool writingFlash = false;
  UpgradePhase flashPhase = UpgradePhase::Programming;
  int flashLimitMs = 0;
  bool flashLimitPerSign = false;  // the limit holds between signs of life
  int64_t flashLeftMs = -1;
};

struct BlockFinished {
  int block = 0;
  int blockCount = 0;
  int result = 0;  // the upgrade result of the block's run
};

// Exactly the text the log pane gets: appended, or replacing its content.
struct LogText {
  std::string text;
  bool append = true;
};

// The job ended: FLASH reads FLASH again.
struct Outcome {
  int result = 0;         // the job's upgrade result
  int exitCode = 0;       // what a silent run ends with
  std::string text;       // the outcome message the operator read
  std::string newVersion; // read back after the restart, "" when not
  int64_t durationMs = 0;
  bool stopped = false;   // STOP (or a signal) ended the job, whatever its result
};

using RunEvent = std::variant<ScannerFound, ScannerIdentified, ScannerNotIdentified, FileChecked, JobStarted,
                              PhaseChanged, Progress, BlockFinished, LogText, Outcome>;

// Delivers events to every reader, in the order they subscribed, on the
// thread that emits. A reader must return at once: one that has slow work
// (a file, a pipe, a widget) hands the event on (Queued). Emitting costs a
// single atomic read while nobody listens.
class RunEvents {
 public:
  using Reader = std::function<void(const RunEvent&)>;

  int Subscribe(Reader reader);  // returns the reader's id
  void Unsubscribe(int id);
  bool Listening() const { return count_.load(std::memory_order_relaxed) > 0; }
  void Emit(const RunEvent& event);
  // Builds the event only when someone listens.
  template <typename Make>
  void EmitIf(Make&& make) {
    if (Listening()) Emit(make());
  }

 private:
  using Readers = std::vector<std::pair<int, Reader>>;
  std::mutex mutex_;
  std::shared_ptr<const Readers> readers_ = std::make_shared<Readers>();
  std::atomic<int> count_{0};
  int nextId_ = 1;
};

// A reader that gets each event through `post` (e.g. a UI thread's queue)
// instead of on the emitting thread.
RunEvents::Reader Queued(std::function<void(std::function<void()>)> post, RunEvents::Reader reader);

}  // namespace tolvar
