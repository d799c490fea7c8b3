// The text-command boot loader: CRC-checked command packets ("?OSVer",
// "#COMM:...", "!DataLens:...", ">Start", "@NextDown", "@Exit"), then the data
// frames and the final wait.
#include <algorithm>
#include <memory>

#include "package/crc32.h"
#include "sim/scanner_internal.h"
#include "sim/virtual_scanner.h"

namespace tolvar::sim {

using namespace internal;

namespace {

constexpr int kMaxCommandPayload = 248;
constexpr int kMaxCommandFrame = 8180;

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

}  // namespace

void VirtualScanner::CmdByte(uint8_t b) {
  if (state_ == St::CmdData) {
    if (!FrameByte(b)) return;  // hunting for a frame's start: not a sign of the host
    lastLoadUs_ = curUs_;
    if (frame_.size() == static_cast<size_t>(command_.frameSize) + 5) CmdFrameDone();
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

// After a boot block the host asks the loader to start over.
void VirtualScanner::CmdDictate(const std::string& payload) {
  if (payload == "~upDate~" && Answer("upgrade", payload, {0x06})) Restart(St::CmdRom, cfg_.restartDelayMs);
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
    AtMs(cfg_.command.exitGraceMs, [this] {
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
    if (text == "?OSVer") answer = cfg_.command.osVer;
    else if (text == "?BootVer") answer = cfg_.command.bootVer;
    else if (text == "?HardVer") answer = cfg_.command.hardVer;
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
    command_.dataLens = v;
    CmdReply(text, "0");
    return;
  } else if (name == "!Frames" && ParseDecimal(value, kMaxBlockBytes, v)) {
    command_.frames = static_cast<int>(v);
    CmdReply(text, "0");
    return;
  } else if (name == "!FrameSize" && ParseDecimal(value, kMaxCommandFrame, v) && v > 0) {
    command_.frameSize = static_cast<int>(v);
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
    const CommandProgress& c = command_;
    bool ok = c.dataLens >= 0 && c.frames >= 0 && c.frameSize > 0 &&
              c.frames == (c.dataLens + c.frameSize - 1) / c.frameSize;
    if (ok) {
      CmdReply(text, "0");
      BeginFrames(LoaderKind::Command, c.frameSize, c.dataLens);
      lastLoadUs_ = std::max(curUs_, LineFreeUs());
      if (c.frames == 0) {
        RecordBlock();
        CmdFinalWait();
      } else {
        state_ = St::CmdData;
        // Frames that stop coming: the block is dropped, commands are taken.
        WatchLoadGap(St::CmdData, cfg_.command.dataGapMs, [this] {
          frame_.clear();
          state_ = St::Cmd;
        });
      }
      return;
    }
  }
  CmdReply(text, "1");
}

// A frame: 0x02, frameSize bytes, CRC-32 (BE) of both.
void VirtualScanner::CmdFrameDone() {
  size_t fs = static_cast<size_t>(command_.frameSize);
  bool good = Crc32(frame_.data(), fs + 1) == GetBe32(frame_.data() + fs + 1);
  // The last frame's filler is not part of the block.
  int64_t left = block_.announcedLength - static_cast<int64_t>(block_.data.size());
  size_t take = static_cast<size_t>(std::clamp<int64_t>(left, 0, static_cast<int64_t>(fs)));
  if (TakeFrame("frame", good, {frame_.data() + 1, take}, frameIndex_ + 1 == command_.frames, '*', '!')) {
    CmdFinalWait();
  }
}

void VirtualScanner::CmdFinalWait() {
  state_ = St::CmdFinal;
  appIntact_ = false;  // the block goes into the flash
  int64_t base = std::max(curUs_, LineFreeUs());
  int64_t period = static_cast<int64_t>(cfg_.command.finalStarPeriodMs) * kUsPerMs;
  if (cfg_.command.neverFinish) {
    // Busy for ever: '*' keeps the host waiting.
    At(base + std::max<int64_t>(period, kUsPerMs), [this, period] { CmdBusyForEver(period); });
    return;
  }
  if (period > 0) {
    for (int64_t t = period; t < cfg_.command.finalWaitMs * kUsPerMs; t += period) {
      At(base + t, [this] { Answer("final", "*", {'*'}); });
    }
  }
  At(base + std::max(0, cfg_.command.finalWaitMs) * kUsPerMs, [this] {
    if (Answer("final", "^", {'^'})) state_ = St::Cmd;
  });
}

void VirtualScanner::CmdBusyForEver(int64_t periodUs) {
  if (state_ != St::CmdFinal) return;
  Answer("final", "*", {'*'});
  At(curUs_ + std::max<int64_t>(periodUs, kUsPerMs), [this, periodUs] { CmdBusyForEver(periodUs); });
}

}  // namespace tolvar::sim
