#include "sim/virtual_scanner.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

#include "package/crc32.h"

namespace tolvar::sim {

namespace {

constexpr int64_t kUsPerMs = 1000;
// A frame or packet whose next byte is this late is dropped; the parser then
// hunts for a new start byte.
constexpr int64_t kStallUs = 1000 * kUsPerMs;
constexpr size_t kProxySize = 2048;
constexpr int kClassicRomRate = 9600;
constexpr int kMaxCommandPayload = 248;
constexpr int kMaxCommandFrame = 8180;
constexpr int kMaxV1Frame = 8183;
constexpr size_t kMaxDictatePayload = 1024;
// Larger blocks are refused: no scanner flash is that big.
constexpr int64_t kMaxBlockBytes = 64ll * 1024 * 1024;
constexpr const char* kDefaultSetting = "qdx0700150;";

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Plain decimal digits only, at most `max`.
bool ParseDecimal(const std::string& s, int64_t max, int64_t& value) {
  if (s.empty() || s.size() > 19) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > max) return false;
  }
  value = v;
  return true;
}

void PutBe32(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 24));
  v.push_back(static_cast<uint8_t>(x >> 16));
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t GetBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

std::string ReplaceVersion(std::string text, const std::string& version) {
  static const std::string kTag = "Firmware Ver: ";
  size_t at = text.find(kTag);
  if (at == std::string::npos) return text + " " + kTag + version;
  size_t from = at + kTag.size();
  size_t old = std::min<size_t>(8, text.size() - from);
  return text.replace(from, old, version);
}

}  // namespace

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

VirtualScanner::VirtualScanner(ScannerConfig config) : cfg_(std::move(config)) {
  if (cfg_.identText.empty()) cfg_.identText = DefaultIdentification(cfg_.loader);
  if (cfg_.startInLoader) {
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
  auto& q = out_[static_cast<int>(Link::Serial)];
  while (!q.empty() && q.front().dueUs <= nowUs) q.pop_front();
  delivered_[static_cast<int>(Link::Serial)].clear();
  hostRate_ = baud;
  lastChatterUs_ = nowUs;
}

void VirtualScanner::Receive(const uint8_t* data, size_t n, int64_t nowMs, Link link) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t nowUs = std::max(nowMs * kUsPerMs, curUs_);
  RunUntil(nowUs);
  if (data == nullptr || gone_) return;
  bool rateFree = link == Link::Pipe || cfg_.usbComPort;
  int rate = link == Link::Serial ? hostRate_ : 0;
  int li = static_cast<int>(link);
  int64_t step = cfg_.pacing ? ByteUs(rateFree ? cfg_.paceBaud : rate) : 0;
  int64_t t = std::max(nowUs, inFreeUs_[li]);
  if (!in_.empty()) t = std::max(t, in_.back().atUs);
  for (size_t i = 0; i < n; ++i) {
    t += step;
    in_.push_back({t, data[i], rate, link});
  }
  inFreeUs_[li] = t;
  RunUntil(nowUs);
}

void VirtualScanner::Poll(int64_t nowMs, std::vector<uint8_t>& out, Link link) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t nowUs = std::max(nowMs * kUsPerMs, curUs_);
  RunUntil(nowUs);
  if (gone_) return;
  int li = static_cast<int>(link);
  Settle(nowUs);
  out.insert(out.end(), delivered_[li].begin(), delivered_[li].end());
  delivered_[li].clear();
  // Chatter: noise on the serial line whatever the rate.
  if (cfg_.chatter && link == Link::Serial && hostRate_ != 0) {
    int64_t period = std::max(1, cfg_.chatterPeriodMs) * kUsPerMs;
    if (lastChatterUs_ < 0) lastChatterUs_ = nowUs;
    int count = 0;
    while (lastChatterUs_ + period <= nowUs && count < 4096) {
      lastChatterUs_ += period;
      out.push_back(cfg_.chatterByte);
      ++count;
    }
    if (lastChatterUs_ + period <= nowUs) lastChatterUs_ = nowUs;
  }
}

// Moves the bytes due by `nowUs` to the host side of each link, or drops them
// when the host cannot take them then (wrong rate, port closed, device gone
// from that USB mode). Called before every change of those conditions.
void VirtualScanner::Settle(int64_t nowUs) {
  for (int li = 0; li < 2; ++li) {
    auto& q = out_[li];
    while (!q.empty() && q.front().dueUs <= nowUs) {
      OutByte ob = q.front();
      q.pop_front();
      bool deliver;
      if (li == static_cast<int>(Link::Pipe)) {
        deliver = ModeNow() == kUsbPipe;
      } else {
        deliver = hostRate_ != 0 && (ob.rate == 0 || ob.rate == hostRate_) &&
                  (!cfg_.usbComPort || ModeNow() == kUsbCom);
      }
      if (deliver && !gone_) delivered_[li].push_back(ob.byte);
    }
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
  std::snprintf(buf, sizeof buf, "%s; rate %d; host rate %d; usb mode %d; blocks %zu%s%s",
                kNames[static_cast<int>(state_)], cfg_.usbComPort ? 0 : lineRate_, hostRate_, ModeNow(),
                blocks_.size(), absent_ ? "; absent" : "", silent_ ? "; silent" : "");
  return buf;
}

// ---------------------------------------------------------------- timeline

int64_t VirtualScanner::ByteUs(int rate) const {
  if (rate <= 0) return 0;
  return std::max<int64_t>(1, 10'000'000 / rate);
}

void VirtualScanner::RunUntil(int64_t nowUs) {
  for (;;) {
    bool haveIn = !in_.empty() && in_.front().atUs <= nowUs;
    bool haveEv = !events_.empty() && events_.begin()->first <= nowUs;
    if (!haveIn && !haveEv) break;
    if (haveEv && (!haveIn || events_.begin()->first <= in_.front().atUs)) {
      auto it = events_.begin();
      int64_t t = it->first;
      uint64_t epoch = it->second.first;
      std::function<void()> fn = std::move(it->second.second);
      events_.erase(it);
      curUs_ = std::max(curUs_, t);
      curLink_ = activeLink_;
      curRate_ = (activeLink_ == Link::Pipe || cfg_.usbComPort) ? 0 : lineRate_;
      if (epoch == epoch_ && !gone_) fn();
    } else {
      InByte in = in_.front();
      in_.pop_front();
      curUs_ = std::max(curUs_, in.atUs);
      OnByte(in);
    }
  }
  curUs_ = std::max(curUs_, nowUs);
}

void VirtualScanner::At(int64_t us, std::function<void()> fn) {
  events_.emplace(us, std::make_pair(epoch_, std::move(fn)));
}

void VirtualScanner::AtMs(int ms, std::function<void()> fn) {
  At(std::max(curUs_, LineFreeUs()) + std::max(0, ms) * kUsPerMs, std::move(fn));
}

int64_t VirtualScanner::LineFreeUs() const { return std::max(outFreeUs_[0], outFreeUs_[1]); }

void VirtualScanner::Emit(const std::vector<uint8_t>& bytes) {
  if (silent_ || gone_ || bytes.empty()) return;
  int li = static_cast<int>(curLink_);
  bool rateFree = curLink_ == Link::Pipe || cfg_.usbComPort;
  int64_t step = cfg_.pacing ? ByteUs(rateFree ? cfg_.paceBaud : curRate_) : 0;
  int64_t t = std::max(curUs_ + std::max(0, cfg_.replyDelayMs) * kUsPerMs, outFreeUs_[li]);
  for (uint8_t b : bytes) {
    t += step;
    out_[li].push_back({t, b, rateFree ? 0 : curRate_});
  }
  outFreeUs_[li] = t;
}

bool VirtualScanner::FaultMatches(const std::string& fault, const std::string& step,
                                  const std::string& detail) const {
  if (fault.empty()) return false;
  if (fault == step || fault == "all") return true;
  if (!StartsWith(fault, step + ":")) return false;
  std::string want = fault.substr(step.size() + 1);
  // Commands match by text prefix, frames and packets by their exact index.
  return step == "command" ? StartsWith(detail, want) : detail == want;
}

bool VirtualScanner::Step(const std::string& step, const std::string& detail) {
  if (gone_) return false;
  if (cfg_.goneAt != "all" && FaultMatches(cfg_.goneAt, step, detail)) {
    GoAway();
    return false;
  }
  if (cfg_.silentAt != "all" && FaultMatches(cfg_.silentAt, step, detail)) silent_ = true;
  return true;
}

bool VirtualScanner::Answer(const std::string& step, const std::string& detail, std::vector<uint8_t> bytes) {
  if (!Step(step, detail)) return false;
  if (FaultMatches(cfg_.strayAt, step, detail)) {
    bytes.insert(bytes.begin(), cfg_.strayBytes.begin(), cfg_.strayBytes.end());
  }
  Emit(bytes);
  return true;
}

void VirtualScanner::GoAway() {
  gone_ = true;
  state_ = St::Gone;
  ++epoch_;
  events_.clear();
  in_.clear();
  out_[0].clear();
  out_[1].clear();
  delivered_[0].clear();
  delivered_[1].clear();
}

// ---------------------------------------------------------------- device state

int VirtualScanner::ModeNow() const {
  if (gone_ || absent_) return kUsbAbsent;
  return mode_;
}

bool VirtualScanner::Hears(const InByte& in) const {
  if (gone_ || absent_) return false;
  if (in.link == Link::Pipe) return ModeNow() == kUsbPipe;
  if (cfg_.usbComPort) return ModeNow() == kUsbCom;
  if (in.rate <= 0) return false;
  if (state_ == St::App) return cfg_.appRates.count(in.rate) > 0;
  return in.rate == lineRate_ || cfg_.loaderExtraRates.count(in.rate) > 0;
}

std::string VirtualScanner::IdentText() const {
  if (!upgraded_) return cfg_.identText;
  if (!cfg_.newIdentText.empty()) return cfg_.newIdentText;
  if (!cfg_.newVersion.empty()) return ReplaceVersion(cfg_.identText, cfg_.newVersion);
  return cfg_.identText;
}

void VirtualScanner::Restart(St target, int delayMs) {
  state_ = St::Restarting;
  ++epoch_;
  ++restarts_;
  frame_.clear();
  dictate_.clear();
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

void VirtualScanner::Enter(St target) {
  frame_.clear();
  dictate_.clear();
  text_.clear();
  if (target == St::App) {
    EnterApp();
    return;
  }
  mode_ = cfg_.loaderUsbMode == kSameAsApp ? cfg_.usbMode : cfg_.loaderUsbMode;
  lineRate_ = kClassicRomRate;
  state_ = target;
  block_ = ReceivedBlock{};
  dataLens_ = -1;
  frames_ = -1;
  cmdFrameSize_ = 0;
}

void VirtualScanner::EnterApp() {
  state_ = St::App;
  mode_ = cfg_.usbMode;
  lineRate_ = cfg_.appRates.empty() ? 115200 : *cfg_.appRates.rbegin();
  upgraded_ = upgraded_ || (!blocks_.empty() && static_cast<int>(blocks_.size()) >= cfg_.expectedBlocks);
}

void VirtualScanner::RecordBlock() { blocks_.push_back(block_); }

void VirtualScanner::OnByte(const InByte& in) {
  if (!Hears(in)) return;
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

// A DictateFrame: 7E 00, length (BE), payload, check = FF ^ every byte from
// the length on. False when `b` does not belong to one.
bool VirtualScanner::FeedDictate(uint8_t b) {
  if (!dictate_.empty() && curUs_ - dictateLastUs_ > kStallUs) dictate_.clear();
  if (dictate_.empty()) {
    if (b != 0x7E) return false;
    dictate_.push_back(b);
    dictateLastUs_ = curUs_;
    return true;
  }
  dictate_.push_back(b);
  dictateLastUs_ = curUs_;
  if (dictate_.size() == 2 && b != 0x00) {
    dictate_.clear();
    if (b == 0x7E) dictate_.push_back(b);
    return true;
  }
  if (dictate_.size() < 4) return true;
  size_t len = static_cast<size_t>(dictate_[2]) << 8 | dictate_[3];
  if (len > kMaxDictatePayload) {
    dictate_.clear();
    return true;
  }
  if (dictate_.size() < len + 5) return true;
  uint8_t check = 0xFF;
  for (size_t i = 2; i < len + 4; ++i) check ^= dictate_[i];
  std::string payload(dictate_.begin() + 4, dictate_.begin() + 4 + static_cast<ptrdiff_t>(len));
  bool ok = check == dictate_.back();
  dictate_.clear();
  // A damaged frame is not answered; the host times out as with a real device.
  if (ok) OnDictate(payload);
  return true;
}

// ---------------------------------------------------------------- application

void VirtualScanner::AppByte(uint8_t b) {
  if (FeedDictate(b)) return;
  if (b == '?') {
    text_.clear();
    Answer("probe", "", {'!'});
    return;
  }
  if (b == ';') {
    if (text_.empty()) return;
    std::string command = text_ + ";";
    text_.clear();
    commands_.push_back(command);
    if (command == kDefaultSetting && Step("qdx", command)) {
      AtMs(cfg_.qdxDelayMs, [this] {
        if (state_ != St::App) return;
        Settle(curUs_);
        mode_ = kUsbHid;
      });
    }
    return;
  }
  if (b >= 0x20 && b < 0x7F && text_.size() < 64) {
    text_.push_back(static_cast<char>(b));
  } else {
    text_.clear();
  }
}

void VirtualScanner::OnDictate(const std::string& payload) {
  commands_.push_back(payload);
  St bootTarget = cfg_.loader == LoaderKind::Command ? St::CmdRom : St::RomIdle;
  if (state_ == St::Cmd || state_ == St::CmdExiting) {
    // After a boot block the host asks the loader to start over.
    if (payload == "~upDate~" && Answer("upgrade", payload, {0x06})) Restart(St::CmdRom, cfg_.restartDelayMs);
    return;
  }
  if (state_ != St::App) return;
  if (payload == "\x33\x47") {
    // Reply: 7E 00, length, 0x33, the text, check byte. The host drops the
    // first five bytes and the last one unread.
    std::string text = IdentText();
    std::vector<uint8_t> reply = {0x7E, 0x00};
    size_t len = text.size() + 1;
    reply.push_back(static_cast<uint8_t>(len >> 8));
    reply.push_back(static_cast<uint8_t>(len));
    reply.push_back(0x33);
    reply.insert(reply.end(), text.begin(), text.end());
    uint8_t check = 0xFF;
    for (size_t i = 2; i < reply.size(); ++i) check ^= reply[i];
    reply.push_back(check);
    Answer("ident", "", reply);
    return;
  }
  if (payload == "~upGrade~") {
    if (cfg_.upGradeAnswer == UpgradeAnswer::Ignore) return;
    if (cfg_.upGradeAnswer == UpgradeAnswer::Nak) {
      Answer("upgrade", payload, {cfg_.nakByte});
      return;
    }
    if (Answer("upgrade", payload, {0x06})) Restart(bootTarget, cfg_.restartDelayMs);
    return;
  }
  if (payload == "~upDate~") {
    if (Answer("upgrade", payload, {0x06})) Restart(bootTarget, cfg_.restartDelayMs);
    return;
  }
  if (payload == "~UpgradeV1.0~" && cfg_.loader == LoaderKind::UsbV1) {
    if (!Answer("v1dictate", payload, {0x06})) return;
    // The V1 loader runs on the same USB connection: no restart.
    state_ = St::V1WaitReady;
    if (curRate_ != 0) lineRate_ = curRate_;
    AtMs(cfg_.v1ReadyDelayMs, [this] {
      if (!cfg_.v1BangFirst) {
        if (Answer("v1ready", "<", {'<'})) state_ = St::V1Param;
        return;
      }
      if (!Answer("v1ready", "!", {'!'})) return;
      AtMs(cfg_.v1ReadyDelayMs, [this] {
        if (Answer("v1ready", "<", {'<'})) state_ = St::V1Param;
      });
    });
  }
}

// ---------------------------------------------------------------- boot ROMs

void VirtualScanner::RomByte(uint8_t b) {
  if (b != '?') return;
  bool command = state_ == St::CmdRom;
  St ready = command ? St::Cmd : St::RomLoading;
  bool bangFirst = command ? cfg_.probeBangFirst : !cfg_.ltDirectly;
  proxy_.clear();
  if (!bangFirst) {
    if (Answer("rom", "<", {'<'})) state_ = ready;
    return;
  }
  if (!Answer("rom", "!", {'!'})) return;
  // Further probes are ignored until '<' has gone out after a gap.
  state_ = command ? St::CmdRomAnswering : St::RomAnswering;
  AtMs(cfg_.ltDelayMs, [this, ready] {
    if (Answer("rom", "<", {'<'})) state_ = ready;
  });
}

void VirtualScanner::ProxyByte(uint8_t b) {
  switch (state_) {
    case St::RomLoading: {
      proxy_.push_back(b);
      if (proxy_.size() < kProxySize) return;
      proxies_.push_back(proxy_);
      uint32_t rate = GetLe32(proxy_.data() + 4);
      proxy_.clear();
      if (!Step("proxy", "")) return;
      state_ = St::ProxyStarting;
      int fast = rate > static_cast<uint32_t>(std::numeric_limits<int>::max()) ? 0 : static_cast<int>(rate);
      AtMs(cfg_.loaderStartMs, [this, fast] {
        lineRate_ = fast;
        classicFrameSize_ = 14;
        state_ = St::ProxyCmd;
      });
      return;
    }
    case St::ProxyCmd:
      if (b == '%') {
        // Without big-frame support the request goes unanswered.
        if (cfg_.bigFrame && Answer("percent", "%", {'%'})) classicFrameSize_ = 254;
      } else if (b == '?') {
        if (Answer("handshake", "?", {'*'})) state_ = St::ProxyAddrHi;
      }
      return;
    case St::ProxyAddrHi:
      addrHi_ = b;
      if (Answer("echo", "address", {b})) state_ = St::ProxyAddrLo;
      return;
    case St::ProxyAddrLo:
      block_ = ReceivedBlock{};
      block_.loader = LoaderKind::Classic;
      block_.address = addrHi_ << 8 | b;
      if (Answer("echo", "address", {b})) state_ = St::ProxyFramesHi;
      return;
    case St::ProxyFramesHi:
      addrHi_ = b;
      if (Answer("echo", "frames", {b})) state_ = St::ProxyFramesLo;
      return;
    case St::ProxyFramesLo:
      framesExpected_ = addrHi_ << 8 | b;
      if (!Answer("echo", "frames", {b})) return;
      block_.frameSize = classicFrameSize_;
      frameIndex_ = 0;
      rejectsLeft_ = cfg_.rejectTimes;
      frame_.clear();
      if (framesExpected_ == 0) {
        RecordBlock();
        StartFlashing();
      } else {
        state_ = St::ProxyData;
      }
      return;
    case St::ProxyData:
      if (!frame_.empty() && curUs_ - frameLastUs_ > kStallUs) frame_.clear();
      if (frame_.empty() && b != 0x02) return;  // hunt for the frame start
      frame_.push_back(b);
      frameLastUs_ = curUs_;
      if (frame_.size() == static_cast<size_t>(classicFrameSize_) + 2) ClassicFrameDone();
      return;
    default:
      return;
  }
}

void VirtualScanner::ClassicFrameDone() {
  uint8_t check = 0x02;
  for (size_t i = 1; i + 1 < frame_.size(); ++i) check ^= frame_[i];
  bool good = check == frame_.back();
  std::vector<uint8_t> data(frame_.begin() + 1, frame_.end() - 1);
  frame_.clear();
  std::string detail = std::to_string(frameIndex_);
  if (good && frameIndex_ == cfg_.rejectFrame && rejectsLeft_ > 0) {
    --rejectsLeft_;
    good = false;
  }
  if (!good) {
    ++block_.rejected;
    Answer("frame", detail, {'!'});
    return;
  }
  block_.data.insert(block_.data.end(), data.begin(), data.end());
  ++block_.frames;
  ++frameIndex_;
  if (!Answer("frame", detail, {'*'})) return;
  if (frameIndex_ == framesExpected_) {
    RecordBlock();
    StartFlashing();
  }
}

void VirtualScanner::StartFlashing() {
  state_ = St::ProxyFlashing;
  int64_t base = std::max(curUs_, LineFreeUs());
  if (cfg_.erasePeriodMs > 0) {
    for (int t = cfg_.erasePeriodMs; t < cfg_.eraseMs; t += cfg_.erasePeriodMs) {
      At(base + t * kUsPerMs, [this] { Answer("erase", "$", {'$'}); });
    }
  }
  At(base + std::max(0, cfg_.eraseMs) * kUsPerMs, [this] { Answer("erase", "%", {'%'}); });
  At(base + (std::max(0, cfg_.eraseMs) + std::max(0, cfg_.programMs)) * kUsPerMs, [this] {
    if (!Answer("program", "", {0x40})) return;
    // Back into the application once the firmware is complete; until then the
    // boot ROM waits for the next block.
    bool complete = static_cast<int>(blocks_.size()) >= cfg_.expectedBlocks;
    Restart(complete ? St::App : St::RomIdle, cfg_.restartDelayMs);
  });
}

// ---------------------------------------------------------------- text-command loader

void VirtualScanner::CmdByte(uint8_t b) {
  if (state_ == St::CmdData) {
    if (!frame_.empty() && curUs_ - frameLastUs_ > kStallUs) frame_.clear();
    if (frame_.empty() && b != 0x02) return;
    frame_.push_back(b);
    frameLastUs_ = curUs_;
    if (frame_.size() == static_cast<size_t>(cmdFrameSize_) + 5) CmdFrameDone();
    return;
  }
  if (!frame_.empty() && curUs_ - frameLastUs_ > kStallUs) frame_.clear();
  // A 0x7E inside a command packet (its CRC may hold one) belongs to the
  // packet; only between packets can a dictate frame begin.
  if (frame_.empty() && FeedDictate(b)) return;
  if (state_ == St::CmdExiting) return;  // leaving: only "~upDate~" is heard
  if (frame_.empty()) {
    if (b == 0x02) {
      frame_.push_back(b);
      frameLastUs_ = curUs_;
    } else if (b == '%') {
      Answer("percent", "%", {'%'});
    }
    return;
  }
  frame_.push_back(b);
  frameLastUs_ = curUs_;
  if (frame_.size() == 2 && b != 0x05) {
    frame_.clear();
    if (b == 0x02) frame_.push_back(b);
    return;
  }
  if (frame_.size() < 4) return;
  size_t n = static_cast<size_t>(frame_[2]) << 8 | frame_[3];
  if (n > static_cast<size_t>(kMaxCommandPayload)) {
    frame_.clear();
    return;
  }
  if (frame_.size() < n + 8) return;
  uint32_t crc = Crc32(frame_.data(), n + 4);
  bool ok = crc == GetBe32(frame_.data() + n + 4);
  std::string text(frame_.begin() + 4, frame_.begin() + 4 + static_cast<ptrdiff_t>(n));
  frame_.clear();
  // A damaged packet is not answered (the host's reply wait times out).
  if (ok) OnCommand(text);
}

void VirtualScanner::CmdReply(const std::string& text, const std::string& payload) {
  std::vector<uint8_t> packet = {0x02, 0x05, static_cast<uint8_t>(payload.size() >> 8),
                                 static_cast<uint8_t>(payload.size())};
  packet.insert(packet.end(), payload.begin(), payload.end());
  uint32_t crc = Crc32(packet.data(), packet.size());
  if (!cfg_.corruptReplyTo.empty() && StartsWith(text, cfg_.corruptReplyTo)) crc ^= 0x00000001u;
  PutBe32(packet, crc);
  Answer("command", text, packet);
}

void VirtualScanner::OnCommand(const std::string& text) {
  commands_.push_back(text);
  if (text == "@NextDown") {
    // Wait for the next block: the host reopens at 9600 and probes again.
    Enter(St::CmdRom);
    return;
  }
  if (text == "@Exit") {
    // Finish up, still taking a "~upDate~" for a while, then start the
    // application.
    state_ = St::CmdExiting;
    AtMs(cfg_.exitGraceMs, [this] {
      if (state_ == St::CmdExiting) Restart(St::App, 0);
    });
    return;
  }
  if (!cfg_.refuseCommand.empty() && StartsWith(text, cfg_.refuseCommand)) {
    CmdReply(text, cfg_.refuseStatus);
    return;
  }
  if (!text.empty() && text[0] == '?') {
    std::string answer;  // unknown queries get an empty answer
    if (text == "?OSVer") answer = cfg_.osVer;
    else if (text == "?BootVer") answer = cfg_.bootVer;
    else if (text == "?HardVer") answer = cfg_.hardVer;
    if (answer.size() > static_cast<size_t>(kMaxCommandPayload)) answer.resize(kMaxCommandPayload);
    CmdReply(text, answer);
    return;
  }
  size_t colon = text.find(':');
  std::string name = text.substr(0, colon);
  std::string value = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  int64_t v = 0;
  if (name == "#COMM" && colon != std::string::npos) {
    size_t comma = value.find(',');
    if (comma != std::string::npos && value.substr(comma) == ",8,0,1" &&
        ParseDecimal(value.substr(0, comma), 4'000'000, v) && v > 0) {
      CmdReply(text, "0");
      // The new rate holds once the status has gone out.
      int rate = static_cast<int>(v);
      AtMs(1, [this, rate] { lineRate_ = rate; });
      return;
    }
  } else if (name == "!DataLens" && ParseDecimal(value, kMaxBlockBytes, v)) {
    dataLens_ = v;
    CmdReply(text, "0");
    return;
  } else if (name == "!Frames" && ParseDecimal(value, kMaxBlockBytes, v)) {
    frames_ = static_cast<int>(v);
    CmdReply(text, "0");
    return;
  } else if (name == "!FrameSize" && ParseDecimal(value, kMaxCommandFrame, v) && v > 0) {
    cmdFrameSize_ = static_cast<int>(v);
    CmdReply(text, "0");
    return;
  } else if (name == "!Address" && ParseDecimal(value, 0xFFFFFFFFll, v)) {
    block_.address = v;
    CmdReply(text, "0");
    return;
  } else if (name == "!FileType" && colon != std::string::npos) {
    block_.fileType = value;
    CmdReply(text, "0");
    return;
  } else if (text == ">Start") {
    // The announced figures must agree: frames = length / frame size, rounded up.
    bool ok = dataLens_ >= 0 && frames_ >= 0 && cmdFrameSize_ > 0 &&
              frames_ == (dataLens_ + cmdFrameSize_ - 1) / cmdFrameSize_;
    if (ok) {
      CmdReply(text, "0");
      block_.loader = LoaderKind::Command;
      block_.frameSize = cmdFrameSize_;
      block_.announcedLength = dataLens_;
      block_.data.clear();
      block_.frames = 0;
      block_.rejected = 0;
      framesExpected_ = frames_;
      frameIndex_ = 0;
      rejectsLeft_ = cfg_.rejectTimes;
      frame_.clear();
      if (framesExpected_ == 0) {
        RecordBlock();
        CmdFinalWait();
      } else {
        state_ = St::CmdData;
      }
      return;
    }
  }
  CmdReply(text, "1");
}

void VirtualScanner::CmdFrameDone() {
  size_t fs = static_cast<size_t>(cmdFrameSize_);
  uint32_t crc = Crc32(frame_.data(), fs + 1);
  bool good = crc == GetBe32(frame_.data() + fs + 1);
  std::string detail = std::to_string(frameIndex_);
  if (good && frameIndex_ == cfg_.rejectFrame && rejectsLeft_ > 0) {
    --rejectsLeft_;
    good = false;
  }
  if (!good) {
    frame_.clear();
    ++block_.rejected;
    Answer("frame", detail, {'!'});
    return;
  }
  // The last frame's filler is not part of the block.
  int64_t left = block_.announcedLength - static_cast<int64_t>(block_.data.size());
  size_t take = static_cast<size_t>(std::clamp<int64_t>(left, 0, static_cast<int64_t>(fs)));
  block_.data.insert(block_.data.end(), frame_.begin() + 1, frame_.begin() + 1 + static_cast<ptrdiff_t>(take));
  frame_.clear();
  ++block_.frames;
  ++frameIndex_;
  if (!Answer("frame", detail, {'*'})) return;
  if (frameIndex_ == framesExpected_) {
    RecordBlock();
    CmdFinalWait();
  }
}

void VirtualScanner::CmdFinalWait() {
  state_ = St::CmdFinal;
  int64_t base = std::max(curUs_, LineFreeUs());
  int64_t period = static_cast<int64_t>(cfg_.finalStarPeriodMs) * kUsPerMs;
  if (cfg_.neverFinish) {
    // Busy for ever: '*' keeps the host waiting.
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [this, tick, period] {
      if (state_ != St::CmdFinal) return;
      Answer("final", "*", {'*'});
      At(curUs_ + std::max<int64_t>(period, kUsPerMs), *tick);
    };
    At(base + std::max<int64_t>(period, kUsPerMs), *tick);
    return;
  }
  if (period > 0) {
    for (int64_t t = period; t < cfg_.finalWaitMs * kUsPerMs; t += period) {
      At(base + t, [this] { Answer("final", "*", {'*'}); });
    }
  }
  At(base + std::max(0, cfg_.finalWaitMs) * kUsPerMs, [this] {
    if (Answer("final", "^", {'^'})) state_ = St::Cmd;
  });
}

// ---------------------------------------------------------------- USB V1 loader

void VirtualScanner::V1Byte(uint8_t b) {
  if (!frame_.empty() && curUs_ - frameLastUs_ > kStallUs) frame_.clear();
  if (frame_.empty() && b != 0x02) return;
  frame_.push_back(b);
  frameLastUs_ = curUs_;
  if (frame_.size() == 2 && b != 0x02) {
    frame_.clear();
    return;
  }
  if (state_ == St::V1Param) {
    if (frame_.size() == 17) V1ParamDone();
    return;
  }
  if (frame_.size() < 4) return;
  size_t n = static_cast<size_t>(frame_[2]) << 8 | frame_[3];
  if (n > static_cast<size_t>(kMaxV1Frame)) {
    frame_.clear();
    ++block_.rejected;
    Answer("v1data", std::to_string(frameIndex_), {cfg_.v1ErrorCode});
    return;
  }
  // A packet whose length is a multiple of 32 carries one padding byte.
  size_t need = n + 8 + ((n + 8) % 32 == 0 ? 1 : 0);
  if (frame_.size() == need) V1PacketDone();
}

void VirtualScanner::V1ParamDone() {
  const uint8_t* p = frame_.data();
  bool ok = p[0] == 0x02 && p[1] == 0x02 && p[2] == 0x00 && p[3] == 0x09 &&
            Crc32(p, 13) == GetLe32(p + 13);
  uint32_t size = GetLe32(p + 5);
  uint32_t fs = GetLe32(p + 9);
  frame_.clear();
  if (!ok || fs == 0 || fs > static_cast<uint32_t>(kMaxV1Frame) || size > kMaxBlockBytes) {
    Answer("v1param", "bad", {cfg_.v1ErrorCode});
    return;
  }
  block_ = ReceivedBlock{};
  block_.loader = LoaderKind::UsbV1;
  block_.frameSize = static_cast<int>(fs);
  block_.announcedLength = size;
  v1Total_ = size;
  v1FrameSize_ = static_cast<int>(fs);
  v1Received_ = 0;
  frameIndex_ = 0;
  rejectsLeft_ = cfg_.rejectTimes;
  // Three ACKs: packet taken, parameters checked, flash prepared.
  if (!Answer("v1param", "1", {0x06})) return;
  state_ = St::V1Data;
  int64_t base = std::max(curUs_, LineFreeUs());
  int64_t gap = std::max(0, cfg_.v1AckGapMs) * kUsPerMs;
  At(base + gap, [this] { Answer("v1param", "2", {0x06}); });
  At(base + 2 * gap, [this] {
    if (!Answer("v1param", "3", {0x06})) return;
    if (v1Total_ == 0) {
      RecordBlock();
      V1Finish();
    }
  });
}

void VirtualScanner::V1PacketDone() {
  size_t n = static_cast<size_t>(frame_[2]) << 8 | frame_[3];
  bool good = Crc32(frame_.data(), n + 4) == GetLe32(frame_.data() + 4 + n);
  int64_t expected = std::min<int64_t>(v1FrameSize_, v1Total_ - v1Received_);
  if (static_cast<int64_t>(n) != expected) good = false;
  std::string detail = std::to_string(frameIndex_);
  if (good && frameIndex_ == cfg_.abortFrame) {
    frame_.clear();
    Answer("v1data", detail, {0x04});
    return;
  }
  if (good && frameIndex_ == cfg_.rejectFrame && rejectsLeft_ > 0) {
    --rejectsLeft_;
    good = false;
  }
  if (!good) {
    frame_.clear();
    ++block_.rejected;
    Answer("v1data", detail, {cfg_.v1ErrorCode});
    return;
  }
  block_.data.insert(block_.data.end(), frame_.begin() + 4, frame_.begin() + 4 + static_cast<ptrdiff_t>(n));
  frame_.clear();
  v1Received_ += static_cast<int64_t>(n);
  ++block_.frames;
  ++frameIndex_;
  if (!Answer("v1data", detail, {0x06})) return;
  if (v1Received_ == v1Total_) {
    RecordBlock();
    V1Finish();
  }
}

void VirtualScanner::V1Finish() {
  state_ = St::V1Config;
  int64_t base = std::max(curUs_, LineFreeUs());
  int64_t period = std::max(0, cfg_.v1DollarPeriodMs) * kUsPerMs;
  int count = std::max(0, cfg_.v1DollarCount);
  for (int i = 1; i <= count; ++i) {
    At(base + i * period, [this] { Answer("v1config", "$", {'$'}); });
  }
  At(base + (count + 1) * period, [this] {
    if (Answer("v1config", "ack", {0x06})) Restart(St::App, cfg_.restartDelayMs);
  });
}

}  // namespace tolvar::sim
