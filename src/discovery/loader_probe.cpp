#include "discovery/loader_probe.h"

#include <cstdint>
#include <vector>

#include "link/device_channel.h"
#include "platform/clock.h"
#include "protocols/command_packet.h"
#include "protocols/dictate_frame.h"
#include "protocols/usb_v1_upgrader.h"

namespace tolvar {

namespace {

constexpr int kRomRate = 9600;
constexpr int kPollMs = 3;
constexpr int kAnswerLimitMs = 300;  // the first byte of any answer
constexpr int kReadyLimitMs = 2000;  // '<' after the boot ROM's '!'
constexpr int kReplyLimitMs = 600;   // a whole command reply
constexpr int kDrainLimitMs = 200;   // a port that sends longer is no loader waiting
constexpr uint8_t kProbe = '?';
constexpr uint8_t kAnswer = '!';
constexpr uint8_t kReady = '<';
constexpr uint8_t kRejected = '!';  // the classic proxy loader's answers to a frame
constexpr uint8_t kAccepted = '*';

class Link {
 public:
  bool Open(int port, int rate) {
    // Whatever waits goes; a port that keeps sending is not a loader waiting.
    return channel_.Open(port, rate) && channel_.DropInput(kDrainLimitMs);
  }
  ~Link() { channel_.Close(); }

  void Send(const std::vector<uint8_t>& bytes) {
    channel_.WriteBlock(bytes.data(), static_cast<int>(bytes.size()));
  }
  // The next byte within `limitMs`; false when none came.
  bool Next(uint8_t& byte, int limitMs) {
    const int64_t start = NowMs();
    while (channel_.Read(&byte, 1) <= 0) {
      if (channel_.DeviceGone() || ElapsedMs(NowMs(), start) > limitMs) return false;
      channel_.SleepUntilInput(kPollMs);
    }
    return true;
  }
  // The payload of a reply to the command `text`; false without one.
  bool Ask(const std::string& text, std::string& answer) {
    Send(CommandPacket(text));
    std::vector<uint8_t> got;
    const int64_t start = NowMs();
    while (ElapsedMs(NowMs(), start) <= kReplyLimitMs && !channel_.DeviceGone()) {
      uint8_t buffer[kCommandBufferSize];
      int n = channel_.Read(buffer, sizeof buffer);
      if (n > 0) {
        got.insert(got.end(), buffer, buffer + n);
        if (FindReplyPacket(got, answer)) return true;
        continue;
      }
      channel_.SleepUntilInput(kPollMs);
    }
    return false;
  }

 private:
  DeviceChannel channel_;
};

// '?' at 9600: '<' at once, or '!' and then '<'. Several '!' are an
// application answering every probe, not a boot ROM.
bool BootRomAnswers(Link& link) {
  link.Send({kProbe});
  uint8_t byte;
  if (!link.Next(byte, kAnswerLimitMs)) return false;
  if (byte == kReady) return true;
  if (byte != kAnswer) return false;
  return link.Next(byte, kReadyLimitMs) && byte == kReady;
}

// A text-command loader taking commands: its three answers, and then back to
// waiting for a block.
bool TakesCommands(Link& link, LoaderFound& found) {
  if (!link.Ask("?OSVer", found.os)) return false;
  link.Ask("?BootVer", found.boot);
  link.Ask("?HardVer", found.hard);
  link.Send(CommandPacket("@NextDown"));
  SleepMs(kAnswerLimitMs);  // the command goes out before the port closes
  return true;
}

}  // namespace

LoaderFound FindLoader(int port, int fastRate) {
  LoaderFound found;
  if (port != 0) {
    Link link;
    if (link.Open(port, kRomRate) && BootRomAnswers(link)) {
      found.kind = TakesCommands(link, found) ? LoaderKind::TextCommand : LoaderKind::BootRom;
      found.rate = kRomRate;
      return found;
    }
  }
  for (int rate : {kRomRate, fastRate}) {
    if (port == 0 && rate == kRomRate) continue;  // the data pipe has no rate
    Link link;
    if (link.Open(port, rate) && TakesCommands(link, found)) {
      found.kind = LoaderKind::TextCommand;
      found.rate = rate;
      return found;
    }
  }
  // A parameter packet with a broken CRC: the USB V1 loader asks for it
  // again with an error code, whether it waits for parameters or for data.
  std::vector<uint8_t> damaged = ParameterPacket(0, 4000);
  damaged.back() ^= 0xFF;
  Link link;
  if (!link.Open(port, fastRate)) return found;
  link.Send(damaged);
  std::vector<uint8_t> answer;
  uint8_t byte;
  for (int limit = kAnswerLimitMs; link.Next(byte, limit); limit = kAnswerLimitMs / 3) answer.push_back(byte);
  if (answer.empty()) return found;
  found.rate = fastRate;
  const bool errorCode = answer.size() == 1 && answer[0] != kAck && answer[0] != damaged[0] &&
                         answer[0] != kRejected && answer[0] != kAccepted;
  found.kind = errorCode ? LoaderKind::UsbV1 : LoaderKind::ProxyLoader;
  return found;
}

}  // namespace tolvar
