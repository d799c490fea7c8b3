// The device as a whole: the public calls, the USB mode and line rate, restarts,
// which part hears each byte, and the boot ROM probe both boot ROMs answer.
#include "sim/virtual_scanner.h"

#include <algorithm>
#include <cstdio>

#include "sim/scanner_internal.h"

namespace tolvar::sim {

using namespace internal;

namespace {

// Every loader state entered through Enter starts at this rate, the command loader's included.
constexpr int kClassicRomRate = 9600;

}  // namespace

// Any mode other than COM, pipe or HID, kUsbAbsent included, yields an empty path.
std::string UsbDevicePath(int usbMode, const std::string& serial) {
  const char* pid = nullptr;
  switch (usbMode) {
    case kUsbCom: pid = "4d12"; break;
    case kUsbPipe: pid = "4e12"; break;
    case kUsbHid: pid = "4f12"; break;
    default: return {};
  }
  return std::string("usb#vid_5a7e&pid_") + pid + "#" + serial;
}

// Each default carries the "Firmware Ver: " tag whose eight characters after it ReplaceVersion
// overwrites after an upgrade.
std::string DefaultIdentification(LoaderKind kind) {
  switch (kind) {
    case LoaderKind::Classic:
      return "TMS-SIM01 KD5310 Tolvar Mobile Scanner Firmware Ver: 2.10.001 Serial: SIM0000001";
    case LoaderKind::UsbV1:
      return "TMS-SIM02 KD6452 Tolvar Mobile Scanner Firmware Ver: 3.02.007 Serial: SIM0000002";
    case LoaderKind::Command:
      return "TMS-SIM03 KD6415 Tolvar Mobile Scanner Firmware Ver: 3.06.050 Serial: SIM0000003";
  }
  return {};
}

// An empty identText takes the loader kind's default; with startInLoader the application counts as
// damaged, so a later PlugIn also returns to the boot ROM.
VirtualScanner::VirtualScanner(ScannerConfig config) : cfg_(std::move(config)) {
  if (cfg_.identText.empty()) cfg_.identText = DefaultIdentification(cfg_.loader);
  if (cfg_.startInLoader) {
    appIntact_ = false;
    Enter(cfg_.loader == LoaderKind::Command ? St::CmdRom : St::RomIdle);
  } else {
    EnterApp();
  }
}

// ---------------------------------------------------------------- public

void VirtualScanner::SetHostRate(int baud, int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t nowUs = nowMs * kUsPerMs;
  RunUntil(nowUs);
  // After the device has run up to now, serial bytes already due are discarded unread and unpolled
  // ones cleared, as the port changes rate; chatter timing restarts from now.
  auto& q = out_[static_cast<int>(Link::Serial)];
  while (!q.empty() && q.front().dueUs <= nowUs) q.pop_front();
  delivered_[static_cast<int>(Link::Serial)].clear();
  hostRate_ = baud;
  lastChatterUs_ = nowUs;
}

void VirtualScanner::Receive(const uint8_t* data, size_t n, int64_t nowMs, Link link) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A nowMs earlier than device time is raised to it, so time only moves forward.
  int64_t nowUs = std::max(nowMs * kUsPerMs, curUs_);
  RunUntil(nowUs);
  // Null data still advances the clock.
  if (data == nullptr || gone_) return;
  bool rateFree = link == Link::Pipe || cfg_.usbComPort;
  // Serial bytes carry the host's current rate, which Hears compares with the rate the device
  // listens at; pipe bytes carry 0.
  int rate = link == Link::Serial ? hostRate_ : 0;
  int li = static_cast<int>(link);
  // With pacing, three bytes at 9600 starting at 0 get times 1041, 2082 and 3123 us; rate-free
  // links pace at paceBaud.
  int64_t step = cfg_.pacing ? ByteUs(rateFree ? cfg_.paceBaud : rate) : 0;
  // Input starts after the link's previous input and after the last queued byte of either link, so
  // in_ stays sorted for RunUntil.
  int64_t t = std::max(nowUs, inFreeUs_[li]);
  if (!in_.empty()) t = std::max(t, in_.back().atUs);
  for (size_t i = 0; i < n; ++i) {
    t += step;
    in_.push_back({t, data[i], rate, link});
  }
  inFreeUs_[li] = t;
  // Runs again so bytes due at once, as without pacing, take effect within this call.
  RunUntil(nowUs);
}

void VirtualScanner::Poll(int64_t nowMs, std::vector<uint8_t>& out, Link link) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t nowUs = std::max(nowMs * kUsPerMs, curUs_);
  RunUntil(nowUs);
  if (gone_) return;
  int li = static_cast<int>(link);
  // Settling first includes the bytes due by now in this poll.
  Settle(nowUs);
  out.insert(out.end(), delivered_[li].begin(), delivered_[li].end());
  delivered_[li].clear();
  // Chatter: noise on the serial line whatever the rate.
  if (cfg_.chatter && link == Link::Serial && hostRate_ != 0) {
    // One chatterByte per full period since the last: period 10 ms, last at 0 and now at 35 ms
    // give three bytes and a last of 30 ms.
    int64_t period = std::max(1, cfg_.chatterPeriodMs) * kUsPerMs;
    // A negative lastChatterUs_ starts the count here, so this poll adds no chatter.
    if (lastChatterUs_ < 0) lastChatterUs_ = nowUs;
    int count = 0;
    while (lastChatterUs_ + period <= nowUs && count < 4096) {
      lastChatterUs_ += period;
      out.push_back(cfg_.chatterByte);
      ++count;
    }
    // Past the cap of 4096 bytes per poll the backlog is dropped by jumping to now.
    if (lastChatterUs_ + period <= nowUs) lastChatterUs_ = nowUs;
  }
}


bool VirtualScanner::PipeReady(int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  RunUntil(std::max(nowMs * kUsPerMs, curUs_));
  return ModeNow() == kUsbPipe;
}

void VirtualScanner::Advance(int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  RunUntil(std::max(nowMs * kUsPerMs, curUs_));
}

// state_ is kept: while unplugged_ is set ModeNow reports absent and Hears refuses every byte.
void VirtualScanner::Unplug(int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  RunUntil(std::max(nowMs * kUsPerMs, curUs_));
  Settle(curUs_);
  unplugged_ = true;
  // Without power nothing goes on: timers, answers and half-read frames.
  ++epoch_;
  events_.clear();
  in_.clear();
  for (auto& q : out_) q.clear();
  for (auto& d : delivered_) d.clear();
  frame_.clear();
  dictate_.clear();
  text_.clear();
}

// Only an unplugged device that has not gone away comes back: into the application when its flash
// was intact, otherwise into the boot ROM, or the command ROM for the command loader.
void VirtualScanner::PlugIn(int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  RunUntil(std::max(nowMs * kUsPerMs, curUs_));
  if (!unplugged_ || gone_) return;
  unplugged_ = false;
  absent_ = false;
  if (appIntact_) {
    EnterApp();
  } else {
    Enter(cfg_.loader == LoaderKind::Command ? St::CmdRom : St::RomIdle);
  }
}

bool VirtualScanner::Plugged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !unplugged_ && !gone_;
}

std::vector<ReceivedBlock> VirtualScanner::Blocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_;
}

std::vector<std::string> VirtualScanner::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<std::vector<uint8_t>> VirtualScanner::ProxyLoaders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return proxies_;
}

int VirtualScanner::UsbMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ModeNow();
}

int VirtualScanner::UsbModeAt(int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  RunUntil(std::max(nowMs * kUsPerMs, curUs_));
  return ModeNow();
}

bool VirtualScanner::Gone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gone_;
}

int VirtualScanner::LineRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cfg_.usbComPort ? 0 : lineRate_;
}

int VirtualScanner::Restarts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return restarts_;
}

std::string VirtualScanner::IdentificationText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return IdentText();
}

std::string VirtualScanner::State() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // kNames is indexed by the St value, so its order must follow the St enumeration.
  static const char* const kNames[] = {
      "application", "restarting", "gone",
      "boot ROM: waiting for the probe", "boot ROM: answering the probe", "boot ROM: receiving the proxy loader",
      "proxy loader: starting", "proxy loader: handshake", "proxy loader: address high", "proxy loader: address low",
      "proxy loader: frame count high", "proxy loader: frame count low", "proxy loader: data frames",
      "proxy loader: erasing and programming",
      "command loader: waiting for the probe", "command loader: answering the probe", "command loader: commands",
      "command loader: data frames", "command loader: storing", "command loader: leaving",
      "USB V1: getting ready", "USB V1: parameters", "USB V1: data", "USB V1: configuring",
  };
  char buf[256];
  // snprintf cuts the text at 255 characters; the rate shows 0 with usbComPort, as LineRate does.
  std::snprintf(buf, sizeof buf, "%s; rate %d; host rate %d; usb mode %d; blocks %zu%s%s%s",
                kNames[static_cast<int>(state_)], cfg_.usbComPort ? 0 : lineRate_, hostRate_, ModeNow(),
                blocks_.size(), absent_ ? "; absent" : "", silent_ ? "; silent" : "", unplugged_ ? "; unplugged" : "");
  return buf;
}

// ---------------------------------------------------------------- device state

int VirtualScanner::ModeNow() const {
  // During a restart absent_ makes the device vanish from USB as when unplugged or gone.
  if (gone_ || absent_ || unplugged_) return kUsbAbsent;
  return mode_;
}

// The application takes any of appRates, a loader its lineRate_ or any loaderExtraRates: a host at
// 9600 is not heard by an application whose appRates lack 9600.
bool VirtualScanner::Hears(const InByte& in) const {
  if (gone_ || absent_ || unplugged_) return false;
  if (in.link == Link::Pipe) return ModeNow() == kUsbPipe;
  if (cfg_.usbComPort) return ModeNow() == kUsbCom;
  // Rate 0 or less means the host port has no rate set.
  if (in.rate <= 0) return false;
  if (state_ == St::App) return cfg_.appRates.count(in.rate) > 0;
  return in.rate == lineRate_ || cfg_.loaderExtraRates.count(in.rate) > 0;
}

// The state changes to Restarting at once, so OnByte drops new bytes, and raising epoch_ cancels
// pending timers.
void VirtualScanner::Restart(St target, int delayMs) {
  state_ = St::Restarting;
  ++epoch_;
  ++restarts_;
  frame_.clear();
  dictate_.clear();
  // The restart waits for queued output to leave, plus delayMs; the device is then absent for
  // restartAbsentMs before entering target.
  int64_t start = std::max(curUs_, LineFreeUs()) + std::max(0, delayMs) * kUsPerMs;
  At(start, [this, target] {
    Settle(curUs_);
    absent_ = true;
    // Whatever had not left yet dies with the restart.
    for (auto& q : out_) {
      while (!q.empty() && q.back().dueUs > curUs_) q.pop_back();
    }
    At(curUs_ + std::max(0, cfg_.restartAbsentMs) * kUsPerMs, [this, target] {
      absent_ = false;
      Enter(target);
    });
  });
}

// Clears every half-read frame, dictate and command text, so nothing from the previous state
// carries over.
void VirtualScanner::Enter(St target) {
  frame_.clear();
  dictate_.clear();
  text_.clear();
  if (target == St::App) {
    EnterApp();
    return;
  }
  // The loader uses loaderUsbMode, or the application's mode when it is kSameAsApp.
  mode_ = cfg_.loaderUsbMode == kSameAsApp ? cfg_.usbMode : cfg_.loaderUsbMode;
  lineRate_ = kClassicRomRate;
  state_ = target;
  block_ = ReceivedBlock{};
  command_ = CommandProgress{};
}

void VirtualScanner::EnterApp() {
  state_ = St::App;
  mode_ = cfg_.usbMode;
  // The application listens at the last of appRates in set order, or 115200 when there are none.
  lineRate_ = cfg_.appRates.empty() ? 115200 : *cfg_.appRates.rbegin();
  // upgraded_ once true stays true; it becomes true when at least one block was recorded and the
  // count reaches expectedBlocks: with expectedBlocks 2 and one block it stays false.
  upgraded_ = upgraded_ || (!blocks_.empty() && static_cast<int>(blocks_.size()) >= cfg_.expectedBlocks);
  appIntact_ = true;  // it runs
}

void VirtualScanner::OnByte(const InByte& in) {
  if (!Hears(in)) return;
  // activeLink_ is kept so later timers answer on the link last heard.
  activeLink_ = in.link;
  curLink_ = in.link;
  curRate_ = (in.link == Link::Pipe || cfg_.usbComPort) ? 0 : in.rate;
  uint8_t b = in.byte;
  switch (state_) {
    case St::App: AppByte(b); break;
    case St::RomIdle:
    case St::CmdRom: RomByte(b); break;
    case St::RomLoading:
    case St::ProxyCmd:
    case St::ProxyAddrHi:
    case St::ProxyAddrLo:
    case St::ProxyFramesHi:
    case St::ProxyFramesLo:
    case St::ProxyData: ProxyByte(b); break;
    case St::Cmd:
    case St::CmdData:
    case St::CmdExiting: CmdByte(b); break;
    case St::V1Param:
    case St::V1Data: V1Byte(b); break;
    default: break;  // busy, restarting or gone: the byte is lost
  }
}

// ---------------------------------------------------------------- boot ROM probe

void VirtualScanner::RomByte(uint8_t b) {
  // Only '?' counts; any other byte is ignored.
  if (b != '?') return;
  bool command = state_ == St::CmdRom;
  St ready = command ? St::Cmd : St::RomLoading;
  // The classic ROM sends '!' before '<' unless ltDirectly is set.
  bool bangFirst = command ? cfg_.command.probeBangFirst : !cfg_.classic.ltDirectly;
  classic_.proxy.clear();
  auto ready_ = [this, ready] {
    state_ = ready;
    // Load timing starts once '<' has left the line.
    lastLoadUs_ = std::max(curUs_, LineFreeUs());
    if (ready != St::RomLoading) return;
    // A proxy loader that stops arriving is dropped: back to the probe.
    WatchLoadGap(St::RomLoading, cfg_.classic.romLoadGapMs, [this] {
      classic_.proxy.clear();
      state_ = St::RomIdle;
    });
  };
  if (!bangFirst) {
    if (Answer("rom", "<", {'<'})) ready_();
    return;
  }
  if (!Answer("rom", "!", {'!'})) return;
  // Further probes are ignored until '<' has gone out after a gap.
  state_ = command ? St::CmdRomAnswering : St::RomAnswering;
  AtMs(cfg_.ltDelayMs, [this, ready_] {
    if (Answer("rom", "<", {'<'})) ready_();
  });
}

// ---------------------------------------------------------------- the block in progress

// The data frames start: none taken, none refused yet. The address and file
// type announced before stay.
void VirtualScanner::BeginFrames(LoaderKind loader, int frameSize, int64_t announcedLength) {
  block_.loader = loader;
  block_.frameSize = frameSize;
  block_.announcedLength = announcedLength;
  block_.data.clear();
  block_.frames = 0;
  block_.rejected = 0;
  frameIndex_ = 0;
  // The rejectFrame fault gets its full count again for each block.
  rejectsLeft_ = cfg_.rejectTimes;
  frame_.clear();
}

bool VirtualScanner::FrameByte(uint8_t b) {
  // A gap over kStallUs (1 s) discards the partial frame; a frame starts only at 0x02, and other
  // bytes outside one return false.
  if (!frame_.empty() && curUs_ - frameLastUs_ > kStallUs) frame_.clear();
  if (frame_.empty() && b != 0x02) return false;
  frame_.push_back(b);
  frameLastUs_ = curUs_;
  return true;
}

// A damaged frame, or the one the rejectFrame fault names while rejectTimes
// lasts, is refused.
bool VirtualScanner::TakeFrame(const std::string& step, bool good, std::span<const uint8_t> data, bool last,
                               uint8_t accept, uint8_t reject) {
  // A good frame at rejectFrame is refused rejectTimes times, then taken.
  if (good && frameIndex_ == cfg_.rejectFrame && rejectsLeft_ > 0) {
    --rejectsLeft_;
    good = false;
  }
  if (!good) {
    RejectFrame(step, reject);
    return false;
  }
  std::string detail = std::to_string(frameIndex_);
  block_.data.insert(block_.data.end(), data.begin(), data.end());
  frame_.clear();
  ++block_.frames;
  ++frameIndex_;
  // Returns true only when the last frame was taken and its answer went out, and then only after
  // the block is recorded.
  if (!Answer(step, detail, {accept}) || !last) return false;
  RecordBlock();
  return true;
}

// Drops the frame in frame_ and asks for it again.
void VirtualScanner::RejectFrame(const std::string& step, uint8_t answer) {
  frame_.clear();
  ++block_.rejected;
  // frameIndex_ is unchanged, so the resent frame has the same index in fault details.
  Answer(step, std::to_string(frameIndex_), {answer});
}

void VirtualScanner::RecordBlock() { blocks_.push_back(block_); }

void VirtualScanner::WatchLoadGap(St state, int gapMs, std::function<void()> drop) {
  // A gapMs below 1 counts as 1 ms.
  const int64_t gapUs = int64_t{std::max(1, gapMs)} * kUsPerMs;
  // The check runs just past the gap after lastLoadUs_; when lastLoadUs_ has moved on meanwhile it
  // looks again a gap later, and a changed state ends the watch.
  At(lastLoadUs_ + gapUs + 1, [this, state, gapMs, gapUs, drop = std::move(drop)] {
    if (state_ != state) return;
    if (curUs_ - lastLoadUs_ > gapUs) {
      drop();
    } else {
      WatchLoadGap(state, gapMs, drop);  // bytes came meanwhile: look again later
    }
  });
}

}  // namespace tolvar::sim
