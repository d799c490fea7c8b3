/*
 * Names USB scan results and file verdicts, and delivers run events through a copy-on-write list
 * of readers. Subscribe and Unsubscribe build a new list under the mutex and swap the shared
 * pointer. Emit copies that pointer under the lock and calls the readers outside it, so a change
 * made during delivery applies from the next Emit. count_ mirrors the list's size, so Listening is
 * a single atomic read.
 */
#include "job/run_events.h"

namespace tolvar {

// Any other scan number, negative ones included, counts as not USB.
UsbMode UsbModeOf(int scanResult) {
  switch (scanResult) {
    case 0:
    case 3:
    case 7:
      return UsbMode::Com;
    case 1:
      return UsbMode::DataPipe;
    case 2:
      return UsbMode::HidKeyboard;
    default:
      return UsbMode::NotUsb;
  }
}

// NotUsb shares the final return, so a value outside the enum also reads "not USB".
const char* UsbModeName(UsbMode mode) {
  switch (mode) {
    case UsbMode::Com:
      return "COM";
    case UsbMode::DataPipe:
      return "data pipe";
    case UsbMode::HidKeyboard:
      return "HID keyboard";
    case UsbMode::NotUsb:
      break;
  }
  return "not USB";
}

const char* FileVerdictName(FileVerdict verdict) {
  switch (verdict) {
    case FileVerdict::Suits:
      return "suits";
    case FileVerdict::Doubtful:
      return "doubtful";
    case FileVerdict::DoesNotSuit:
      return "does not suit";
    case FileVerdict::Damaged:
      return "damaged";
    case FileVerdict::NoFile:
      break;
  }
  return "no file";
}

// Ids count up from 1 and are never reused by this object, so an old id cannot remove a newer
// reader.
int RunEvents::Subscribe(Reader reader) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto next = std::make_shared<Readers>(*readers_);
  const int id = nextId_++;
  next->emplace_back(id, std::move(reader));
  readers_ = std::move(next);
  count_.store(static_cast<int>(readers_->size()));
  return id;
}

void RunEvents::Unsubscribe(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto next = std::make_shared<Readers>();
  for (const auto& entry : *readers_) {
    if (entry.first != id) next->push_back(entry);
  }
  readers_ = std::move(next);
  count_.store(static_cast<int>(readers_->size()));
}

void RunEvents::Emit(const RunEvent& event) {
  if (!Listening()) return;
  std::shared_ptr<const Readers> readers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    readers = readers_;
  }
  // Without the lock: a reader may subscribe or emit in turn.
  for (const auto& entry : *readers) entry.second(event);
}

// The reader sits in a shared_ptr that every posted closure shares. The event is captured by value
// because the emitter's reference ends with Emit.
RunEvents::Reader Queued(std::function<void(std::function<void()>)> post, RunEvents::Reader reader) {
  auto shared = std::make_shared<RunEvents::Reader>(std::move(reader));
  return [post = std::move(post), shared](const RunEvent& event) {
    post([shared, event] { (*shared)(event); });
  };
}

}  // namespace tolvar
