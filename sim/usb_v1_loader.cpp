// The USB V1 loader: started by "~UpgradeV1.0~" on the application's own
// connection, it takes one parameter packet (size, frame size), the data
// packets, and then configures the flash.
#include <algorithm>

#include "package/crc32.h"
#include "sim/scanner_internal.h"
#include "sim/virtual_scanner.h"

namespace tolvar::sim {

using namespace internal;

namespace {

constexpr int kMaxV1Frame = 8183;

}  // namespace

// The application took "~UpgradeV1.0~". The V1 loader runs on the same USB
// connection: no restart.
void VirtualScanner::V1Start(const std::string& payload) {
  if (!Answer("v1dictate", payload, {0x06})) return;
  state_ = St::V1WaitReady;
  if (curRate_ != 0) lineRate_ = curRate_;
  AtMs(cfg_.usbV1.readyDelayMs, [this] {
    if (!cfg_.usbV1.bangFirst) {
      if (Answer("v1ready", "<", {'<'})) state_ = St::V1Param;
      return;
    }
    if (!Answer("v1ready", "!", {'!'})) return;
    AtMs(cfg_.usbV1.readyDelayMs, [this] {
      if (Answer("v1ready", "<", {'<'})) state_ = St::V1Param;
    });
  });
}

void VirtualScanner::V1Byte(uint8_t b) {
  // Between packets the loader also takes its dictate again: it starts over.
  if (frame_.empty() && FeedDictate(b)) return;
  if (!FrameByte(b)) return;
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
    RejectFrame("v1data", cfg_.usbV1.errorCode);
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
    Answer("v1param", "bad", {cfg_.usbV1.errorCode});
    return;
  }
  block_ = ReceivedBlock{};
  BeginFrames(LoaderKind::UsbV1, static_cast<int>(fs), size);
  appIntact_ = false;  // "Flash Operate": the flash is prepared for the block
  // Three ACKs: packet taken, parameters checked, flash prepared.
  if (!Answer("v1param", "1", {0x06})) return;
  state_ = St::V1Data;
  int64_t base = std::max(curUs_, LineFreeUs());
  int64_t gap = std::max(0, cfg_.usbV1.ackGapMs) * kUsPerMs;
  At(base + gap, [this] { Answer("v1param", "2", {0x06}); });
  At(base + 2 * gap, [this] {
    if (!Answer("v1param", "3", {0x06})) return;
    if (block_.announcedLength == 0) {
      RecordBlock();
      V1Finish();
    }
  });
}

// A packet: 02 02, length (BE), the data, CRC-32 (LE) of all before it. Each
// holds frameSize bytes but the last, which holds the rest.
void VirtualScanner::V1PacketDone() {
  size_t n = static_cast<size_t>(frame_[2]) << 8 | frame_[3];
  bool good = Crc32(frame_.data(), n + 4) == GetLe32(frame_.data() + 4 + n);
  int64_t received = static_cast<int64_t>(block_.data.size());
  if (static_cast<int64_t>(n) != std::min<int64_t>(block_.frameSize, block_.announcedLength - received)) good = false;
  if (good && frameIndex_ == cfg_.abortFrame) {
    frame_.clear();
    Answer("v1data", std::to_string(frameIndex_), {0x04});
    return;
  }
  bool last = received + static_cast<int64_t>(n) == block_.announcedLength;
  if (TakeFrame("v1data", good, {frame_.data() + 4, n}, last, 0x06, cfg_.usbV1.errorCode)) V1Finish();
}

void VirtualScanner::V1Finish() {
  state_ = St::V1Config;
  int64_t base = std::max(curUs_, LineFreeUs());
  int64_t period = std::max(0, cfg_.usbV1.dollarPeriodMs) * kUsPerMs;
  int count = std::max(0, cfg_.usbV1.dollarCount);
  for (int i = 1; i <= count; ++i) {
    At(base + i * period, [this] { Answer("v1config", "$", {'$'}); });
  }
  At(base + (count + 1) * period, [this] {
    if (Answer("v1config", "ack", {0x06})) Restart(St::App, cfg_.restartDelayMs);
  });
}

}  // namespace tolvar::sim
