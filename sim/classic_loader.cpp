// The classic boot loader: after the boot ROM probe the host sends a 2048-byte
// proxy loader, which then takes the address, the frame count and the data
// frames, and erases and programs the flash.
#include <algorithm>
#include <limits>

#include "sim/scanner_internal.h"
#include "sim/virtual_scanner.h"

namespace tolvar::sim {

using namespace internal;

namespace {

constexpr size_t kProxySize = 2048;

}  // namespace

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
      AtMs(cfg_.classic.loaderStartMs, [this, fast] {
        lineRate_ = fast;
        classicFrameSize_ = 14;
        state_ = St::ProxyCmd;
      });
      return;
    }
    case St::ProxyCmd:
      if (b == '%') {
        // Without big-frame support the request goes unanswered.
        if (cfg_.classic.bigFrame && Answer("percent", "%", {'%'})) classicFrameSize_ = 254;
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
  if (cfg_.classic.erasePeriodMs > 0) {
    for (int t = cfg_.classic.erasePeriodMs; t < cfg_.classic.eraseMs; t += cfg_.classic.erasePeriodMs) {
      At(base + t * kUsPerMs, [this] { Answer("erase", "$", {'$'}); });
    }
  }
  At(base + std::max(0, cfg_.classic.eraseMs) * kUsPerMs, [this] { Answer("erase", "%", {'%'}); });
  At(base + (std::max(0, cfg_.classic.eraseMs) + std::max(0, cfg_.classic.programMs)) * kUsPerMs, [this] {
    if (!Answer("program", "", {0x40})) return;
    // Back into the application once the firmware is complete; until then the
    // boot ROM waits for the next block.
    bool complete = static_cast<int>(blocks_.size()) >= cfg_.expectedBlocks;
    Restart(complete ? St::App : St::RomIdle, cfg_.restartDelayMs);
  });
}

}  // namespace tolvar::sim
