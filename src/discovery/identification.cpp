#include "discovery/identification.h"

#include <algorithm>
#include <cstring>

#include "link/device_channel.h"
#include "platform/clock.h"
#include "protocols/upgrader.h"

namespace tolvar {

char reportedModel[100] = "KD6415";
char reportedVersion[9] = "3.06.044";

const int BaudRateTable[10] = {1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200, 256000};
const uint8_t IdentificationQuery[7] = {0x7E, 0x00, 0x00, 0x02, 0x33, 0x47, 0x89};

namespace {

constexpr int kTopRateIndex = 8;
constexpr int kLowestRateIndex = 3;
constexpr int kDrainLimit = 32;
constexpr uint8_t kProbe = '?';
constexpr uint8_t kProbeAnswer = '!';
constexpr int kProductTextLimit = 80;

// Waits and pauses, in ms.
constexpr int kPauseBeforeRateSearchMs = 200;
constexpr int kGapAfterTopRateMs = 50;  // answered at the top rate: pause before the next rate
constexpr int kPauseBeforeOpenMs = 100;
constexpr int kSettleAfterOpenMs = 100;  // before the first look at the opened port
constexpr int kPipePolls = 11;           // the data pipe gets 11 state polls...
constexpr int kPipePollGapMs = 10;       // ...this far apart
constexpr int kProbeSettleMs = 50;       // after '?', before listening for '!'
constexpr int kProbeAnswerMs = 300;
// Identification.
constexpr int kStrayInputLimitMs = 1000;  // a port still sending after this gives no usable reply
constexpr int kPauseBeforeQueryMs = 100;
constexpr int kFirstLookMs = 100;         // the query out, before the first read
constexpr int kReplyEndQuietMs = 500;     // quiet this long after some bytes: the reply is complete
constexpr int kNoReplyLimitMs = 1000;     // quiet this long without a byte: no reply

// Nothing must be queued before the probe. -1 when the port keeps sending.
int DrainBeforeProbe(DeviceChannel& channel) {
  uint8_t byte;
  for (int count = 0; channel.Read(&byte, 1) > 0;) {
    if (++count == kDrainLimit) return -1;
  }
  return 0;
}

// Up to 11 state polls, 10 ms apart.
bool WaitPipeReady(DeviceChannel& channel) {
  for (int i = 0; i < kPipePolls; ++i) {
    if (i > 0) SleepMs(kPipePollGapMs);
    if (channel.IsPipeReady()) return true;
  }
  return false;
}

// Sends '?' and waits up to 300 ms for one byte; true when it is '!'.
bool ProbeAnswered(DeviceChannel& channel) {
  channel.WriteBlock(&kProbe, 1);
  SleepMs(kProbeSettleMs);
  int64_t start = NowMs();
  uint8_t byte = 0;
  while (channel.Read(&byte, 1) <= 0) {
    if (ElapsedMs(NowMs(), start) > kProbeAnswerMs) return false;
    SleepMs(1);
  }
  return byte == kProbeAnswer;
}

// One probe at one rate: 1 answered, 0 silent, -1 the port cannot be used
// (why it cannot be opened in `why`).
int ProbeOnce(int port, int rate, OpenFailure* why) {
  SleepMs(kPauseBeforeOpenMs);
  DeviceChannel channel;
  if (!channel.Open(port, rate)) {
    if (why) *why = channel.openFailure;
    channel.Close();
    return -1;
  }
  SleepMs(kSettleAfterOpenMs);
  if (port == 0) {
    bool ready = WaitPipeReady(channel);
    if (!ready && why) *why = channel.PipeFailure();
    channel.Close();
    return ready ? 1 : -1;
  }
  if (DrainBeforeProbe(channel) < 0) {
    channel.Close();
    return -1;
  }
  bool answered = ProbeAnswered(channel);
  channel.Close();
  return answered ? 1 : 0;
}

bool At(const char* text, const char* word) { return std::strncmp(text, word, std::strlen(word)) == 0; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Copies up to `count` characters of `from` (fewer at its end) without a
// terminator of its own.
void Put(char* destination, const char* from, size_t count) {
  size_t n = strnlen(from, count);
  std::memcpy(destination, from, n);
}

// The model table at one position: the name of the first rule that holds
// into `name` (NUL-terminated, at most 13 characters); false when none does.
bool ModelAt(const char* text, int len, char* name) {
  if (At(text, "2.02.019") && len < 30) return std::strcpy(name, "KD5342"), true;
  if (At(text, "2.02.015") && len < 30) return std::strcpy(name, "KD5310"), true;
  if (At(text, "KD6468")) return std::strcpy(name, "KD6452"), true;
  if (At(text, "KB8821")) return std::strcpy(name, "KD6452"), true;
  if (At(text, "KD6452(oCore)") || At(text, "KB6452 V")) return std::strcpy(name, "KD6452(oCore)"), true;
  if (At(text, "KD6415") || At(text, "KB6415")) return std::strcpy(name, "KD6415"), true;
  if (At(text, "KD6447") || At(text, "KB6447")) return std::strcpy(name, "KD6447"), true;
  if (At(text, "KD6426") || At(text, "KB6426")) return std::strcpy(name, "KD6426"), true;
  if (At(text, "KH47")) return std::strcpy(name, "KH47"), true;
  if (At(text, "KD6439") || At(text, "KB6439")) return std::strcpy(name, "KD6439"), true;
  if (At(text, "KD") || At(text, "KB")) {
    // Without a digit after it the position is passed over.
    if (!IsDigit(text[2])) return false;
    if (text[1] == 'D') {
      Put(name, text, 6);
    } else {
      std::memcpy(name, "KD", 2);
      Put(name + 2, text + 2, 4);
    }
    return true;
  }
  if (At(text, "KH610")) return std::strcpy(name, "KD6403"), true;
  if (At(text, "KH630")) return std::strcpy(name, "KH630"), true;
  return false;
}

}  // namespace

int FindBaudRate(int port, OpenFailure* why) {
  SleepMs(kPauseBeforeRateSearchMs);
  bool foundAtTop = false;
  for (int index = kTopRateIndex; index >= kLowestRateIndex; --index) {
    const int rate = BaudRateTable[index];
    int answer = ProbeOnce(port, rate, why);
    if (answer < 0) return -1;
    if (port == 0) return 0;  // the data pipe is ready
    if (answer == 1) {
      if (index == kTopRateIndex) {
        foundAtTop = true;
        SleepMs(kGapAfterTopRateMs);
        continue;
      }
      // Answering at 115200 and below too: a USB virtual COM port.
      return foundAtTop ? 0 : rate;
    }
    if (foundAtTop) return BaudRateTable[kTopRateIndex];
  }
  return -1;
}

int ProbePort(int port, int rate, OpenFailure* why) { return ProbeOnce(port, rate, why); }

int ReadIdentification(int rate, int port, char* buffer) {
  if (buffer == nullptr) return 0;
  DeviceChannel channel;
  if (!channel.Open(port, rate)) {
    channel.Close();
    return -1;
  }
  // Whatever is queued goes; a port that is still sending after a second
  // gives no usable reply.
  int64_t t0 = NowMs();
  uint8_t byte;
  while (channel.Read(&byte, 1) > 0) {
    if (ElapsedMs(NowMs(), t0) > kStrayInputLimitMs) {
      channel.Close();
      return 0;
    }
  }
  SleepMs(kPauseBeforeQueryMs);
  channel.WriteBlock(IdentificationQuery, sizeof IdentificationQuery);

  int total = 0;
  int64_t last = NowMs();
  SleepMs(kFirstLookMs);
  while (total < kReplyBufferSize) {
    int n = channel.Read(reinterpret_cast<uint8_t*>(buffer) + total, kReplyBufferSize - total);
    if (n > 0) {
      total += n;
      last = NowMs();
      continue;
    }
    if (channel.DeviceGone()) break;  // nothing more can come
    int quiet = ElapsedMs(NowMs(), last);
    if ((quiet > kReplyEndQuietMs && total > 0) || quiet > kNoReplyLimitMs) break;
    SleepMs(1);
  }
  channel.Close();
  if (total == 0) return 0;
  if (total < 6) {
    // Not even the frame around a text: nothing is kept.
    std::memset(buffer, 0, static_cast<size_t>(total));
    return total - 6;
  }
  // Five header bytes and one trailer byte frame the text.
  int length = total - 6;
  std::memmove(buffer, buffer + 5, static_cast<size_t>(length));
  std::memset(buffer + length, 0, 6);
  return length;
}

int RecognizeModel(char* destination, const char* text) {
  if (destination == nullptr || text == nullptr) return 0;
  int len = static_cast<int>(std::strlen(text));
  char name[16];
  for (int pos = 0; pos < len - 3; ++pos) {
    std::memset(name, 0, sizeof name);
    if (!ModelAt(text + pos, len, name)) continue;
    std::memcpy(destination, name, strnlen(name, 13));
    return pos <= len - 6 ? 1 : 0;
  }
  return 0;
}

int ParseFirmwareVersion(const char* text) {
  if (text == nullptr) return 1;
  static constexpr char kMarker[] = "Firmware Ver: ";
  int len = static_cast<int>(std::strlen(text));
  for (int pos = 0; pos <= len - 4; ++pos) {
    if (At(text + pos, kMarker)) {
      const char* version = text + pos + (sizeof kMarker - 1);
      std::memset(reportedVersion, 0, sizeof reportedVersion);
      Put(reportedVersion, version, sizeof reportedVersion - 1);
      break;
    }
  }
  return 1;
}

int FindProductIndex(const char* name, const std::vector<std::string>& products) {
  if (name == nullptr || products.empty()) return -1;
  for (size_t index = 0; index < products.size(); ++index) {
    // Room for the copy, six compared characters at offset 4 and a NUL.
    char copy[kProductTextLimit + 8] = {};
    Put(copy, products[index].c_str(), kProductTextLimit);
    int offset = 4;
    bool matched = false;
    for (int at = 0; at < 4; ++at) {
      char* p = copy + at;
      if (At(p, "KD6468")) {
        std::memcpy(p, "KD6452", 6);
      } else if (At(p, "KD")) {
      } else if (At(p, "KB8821")) {
        std::memcpy(p, "KD6452", 6);
      } else if (At(p, "KB")) {
        std::memcpy(p, "KD", 2);
      } else if (At(p, "KH610")) {
        if (At(name, "KH610") || At(name, "KD6403")) {
          matched = true;
          break;
        }
        continue;
      } else {
        continue;
      }
      offset = at;
      break;
    }
    if (matched || std::strncmp(copy + offset, name, 6) == 0) return static_cast<int>(index);
  }
  return -1;
}

LoaderFamily LoaderFamilyOf(const char* hardwareName, size_t size) {
  static constexpr struct {
    LoaderFamily family;
    const char* names[5];
  } kFamilies[] = {
      {LoaderFamily::ClassicKD5310, {"KD5310"}},
      {LoaderFamily::ClassicKD53xx, {"KD5342", "KD5357", "KD5368", "KD5374", "KD5389"}},
      {LoaderFamily::UsbV1, {"KD6452", "KD6471"}},
  };
  size_t len = strnlen(hardwareName, size);
  for (const auto& f : kFamilies) {
    for (const char* entry : f.names) {
      if (entry != nullptr && std::strncmp(entry, hardwareName, len) == 0) return f.family;
    }
  }
  return LoaderFamily::TextCommand;
}

std::string FirmwareVersionIn(const char* text) {
  const char* at = text ? std::strstr(text, "Firmware Ver: ") : nullptr;
  return at ? std::string(at + 14, strnlen(at + 14, 8)) : std::string();
}

std::string SerialNumberIn(const char* text) {
  const char* at = text ? std::strstr(text, "Serial: ") : nullptr;
  if (!at) return {};
  at += 8;
  size_t n = 0;
  while (at[n] != '\0' && at[n] != ' ' && at[n] != '\r' && at[n] != '\n' && at[n] != '\t') ++n;
  return std::string(at, n);
}

}  // namespace tolvar
