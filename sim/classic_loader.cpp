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
      lastLoadUs_ = curUs_;
      classic_.proxy.push_back(b);
      if (classic_.proxy.size() < kProxySize) return;
      proxies_.push_back(classic_.proxy);
      uint32_t rate = GetLe32(classic_.proxy.data() + 4);
      classic_.proxy.clear();
      if (!Step("proxy", "")) return;
      state_ = St::ProxyStarting;
      int fast = rate > static_cast<uint32_t>(std::numeric_limits<int>::max()) ? 0 : static_cast<int>(rate);
      AtMs(cfg_.classic.loaderStartMs, [this, fast] {
        lineRate_ = fast;
        classic_.frameSize = 14;
        state_ = St::ProxyCmd;
      });
      return;
    }
    case St::ProxyCmd:
      if (b == '%') {
        // Without big-frame support the request goes unanswered.
        if (cfg_.classic.bigFrame && Answer("percent", "%", {'%'})) classic_.frameSize = 254;
      } else if (b == '?') {
        if (Answer("handshake", "?", {'*'})) state_ = St::ProxyAddrHi;
      }
      return;
    case St::ProxyAddrHi:
      classic_.highByte = b;
      if (Answer("echo", "address", {b})) state_ = St::ProxyAddrLo;
      return;
    case St::ProxyAddrLo:
      block_ = ReceivedBlock{};
      block_.address = classic_.highByte << 8 | b;
      if (Answer("echo", "address", {b})) state_ = St::ProxyFramesHi;
      return;
    case St::ProxyFramesHi:
      classic_.highByte = b;
      if (Answer("echo", "frames", {b})) state_ = St::ProxyFramesLo;
      return;
    case St::ProxyFramesLo:
      classic_.framesExpected = classic_.highByte << 8 | b;
      if (!Answer("echo", "frames", {b})) return;
      BeginFrames(LoaderKind::Classic, classic_.frameSize, -1);
      if (classic_.framesExpected == 0) {
        RecordBlock();
        StartFlashing();
      } else {
        state_ = St::ProxyData;
      }
      return;
    case St::ProxyData:
      if (FrameByte(b) && frame_.size() == static_cast<size_t>(classic_.frameSize) + 2) ClassicFrameDone();
      return;
    default:
      return;
  }
}

// A frame: 0x02, the data, a check byte (0x02 ^ every data byte).
void VirtualScanner::ClassicFrameDone() {
  uint8_t check = 0x02;
  for (size_t i = 1; i + 1 < frame_.size(); ++i) check ^= frame_[i];
  bool last = frameIndex_ + 1 == classic_.framesExpected;
  if (TakeFrame("frame", check == frame_.back(), {frame_.data() + 1, frame_.size() - 2}, last, '*', '!')) {
    StartFlashing();
  }
}

void VirtualScanner::StartFlashing() {
  state_ = St::ProxyFlashing;
  appIntact_ = false;  // the old application is erased now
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
