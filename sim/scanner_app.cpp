// The application: the probe ('?' -> '!'), the identification reply and the
// upgrade requests (both in dictate frames), and the plain-text
// default-setting command.
#include <algorithm>

#include "sim/scanner_internal.h"
#include "sim/virtual_scanner.h"

namespace tolvar::sim {

using namespace internal;

namespace {

constexpr size_t kMaxDictatePayload = 1024;
constexpr const char* kDefaultSetting = "qdx0700150;";

std::string ReplaceVersion(std::string text, const std::string& version) {
  static const std::string kTag = "Firmware Ver: ";
  size_t at = text.find(kTag);
  if (at == std::string::npos) return text + " " + kTag + version;
  size_t from = at + kTag.size();
  size_t old = std::min<size_t>(8, text.size() - from);
  return text.replace(from, old, version);
}

}  // namespace

std::string VirtualScanner::IdentText() const {
  if (!upgraded_) return cfg_.identText;
  if (!cfg_.newIdentText.empty()) return cfg_.newIdentText;
  if (!cfg_.newVersion.empty()) return ReplaceVersion(cfg_.identText, cfg_.newVersion);
  return cfg_.identText;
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
    CmdDictate(payload);
    return;
  }
  if ((state_ == St::V1Param || state_ == St::V1Data) && payload == "~UpgradeV1.0~") {
    V1Start(payload);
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
  if (payload == "~UpgradeV1.0~" && cfg_.loader == LoaderKind::UsbV1) V1Start(payload);
}

}  // namespace tolvar::sim
