// The classic serial protocol: boot-ROM probe at 9600 baud, proxy loader,
// speed change, checksummed frames, then the erase and programming wait.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "protocols/dictate_frame.h"
#include "protocols/proxy_loader.h"
#include "protocols/upgrader.h"

namespace tolvar {

namespace {
constexpr uint8_t kProbe = '?';
constexpr uint8_t kBootRomAnswer = '!';
constexpr uint8_t kBootRomReady = '<';
constexpr uint8_t kBigFrame = '%';
constexpr uint8_t kAccepted = '*';
constexpr uint8_t kRejected = '!';
constexpr uint8_t kErasing = '$';
constexpr uint8_t kErased = '%';
constexpr uint8_t kProgrammed = 0x40;
constexpr int kMaxFrames = 0xFFFF;  // the frame count travels as 16 bits

// Waits and pauses, in ms.
constexpr int kPollMs = 3;
constexpr int kPauseBeforeOpenMs = 1000;  // then the port is opened again at 9600
// The probe.
constexpr int kProbeGapMs = 3;             // '?' about every 3 ms
constexpr int kStrayInputLimitMs = 5000;   // input that never stops before the probe is a fault
constexpr int kProbeDotMs = 1000;          // a dot after each second without an answer...
constexpr int kProbeWindowMs = 5000;       // ...and after five the application is tried at 115200
constexpr int kMoreAnswersPauseMs = 10;    // after '!': time for an application's further '!'
constexpr int kReadyAfterAnswerMs = 2000;  // '<' after '!', else a new probe
constexpr int kMaxUnexpectedReplies = 6;   // the seventh in a probe cycle ends the probe
// The application at 115200.
constexpr int kReopenGapMs = 10;         // between closing the port and opening it again
constexpr int kAppSettleMs = 100;        // after opening at 115200, before its '?'
constexpr int kAppPauseMs = 10;          // after its '?' and after its 06
constexpr int kAppAnswerLimitMs = 1000;  // its '!' and its 06, each
// The proxy loader and the speed change.
constexpr int kProxyPieceBytes = 32;
constexpr int kProxyPieceGapMs = 3;
constexpr int kPauseBeforeSpeedChangeMs = 1000;
constexpr int kPauseBeforeBigFrameMs = 100;
constexpr int kBigFrameAnswerMs = 100;  // the '%' echo
constexpr int kBigFrameRetries = 5;
constexpr int kPauseBeforeHandshakeMs = 500;
constexpr int kHandshakeAnswerMs = 1000;  // '*' for '?'
constexpr int kHandshakeRetries = 5;
// Address, frame count and frames.
constexpr int kEchoLimitMs = 5000;  // each echoed byte of the address and the frame count
constexpr int kFrameAnswerLimitMs = 3000;
// Erase and programming.
constexpr int kEraseGapLimitMs = 2000;  // between two erase bytes; each byte starts it again
constexpr int kProgrammingLimitMs = 80000;
constexpr int kDotMs = 1000;  // a progress dot every second

static_assert(kSilentRunWaitMs > kProgrammingLimitMs, "a silent run must outlast the programming wait");
static_assert(kSilentRunWaitMs > kStrayInputLimitMs && kSilentRunWaitMs > kProbeWindowMs,
              "a silent run must outlast the probe's own limits");
}  // namespace

int BootRomProbeLimitMs() {
  // Each unexpected reply (the application tried at 115200 counts as one)
  // follows a probe window, its overshoot of up to a dot, and that try.
  constexpr int kAppTryMs = 2 * kReopenGapMs + kAppSettleMs + kAppPauseMs + kAppAnswerLimitMs;
  return (kMaxUnexpectedReplies + 1) * (kProbeWindowMs + kProbeDotMs + kAppTryMs);
}

int CkVEXUgd::RunClassicUpgrade() {
  ReportAfresh();
  Log("Initial Param ....");
  int result;
  if (firmwarePath.empty() || loaderName.empty() || (address > 3 && address < 400) ||
      baudRate < 120 || baudRate > 976000) {
    result = ParamError;
  } else {
    result = ClassicSteps();
  }
  ReportResult(result);
  stage = Finished;
  return result;
}

int CkVEXUgd::FindProxyLoader() {
  std::vector<uint8_t> image;
  std::string failed;
  if (LoadProxyLoader(loaderName, image, failed)) return 0;
  SetFileName(failed);
  ReportResult(OpenFileFailed);
  stage = Finished;
  return OpenFileFailed;
}

int CkVEXUgd::ClassicSteps() {
  Log("SUCCESSED!\r\nOpen COM%d With 9600 ....", port);
  if (PauseAndCheckBreak(kPauseBeforeOpenMs)) return UserBreak;
  channel.Close();
  if (!channel.Open(port, 9600)) return OpenPortFailed;

  Log("OK!\r\n");
  stage = Probing;
  SetPhase(UpgradePhase::WaitingForLoader);
  if (int r = ProbeBootRom()) return r;

  stage = Sending;
  SetPhase(UpgradePhase::ProxyLoader);
  if (int r = SendProxyLoader()) return r;

  Log("\r\nModify COM%d Baudrate 9600 to %d ....", port, static_cast<int>(baudRate));
  if (PauseAndCheckBreak(kPauseBeforeSpeedChangeMs)) return UserBreak;
  channel.Close();
  if (!channel.Open(port, static_cast<int>(baudRate))) return OpenPortFailed;

  Log("OK!\r\nHandShake....");
  frameSize = 14;
  if (probeEnabled) {
    if (PauseAndCheckBreak(kPauseBeforeBigFrameMs)) return UserBreak;
    int r = Handshake(kBigFrame, kBigFrame, kBigFrameAnswerMs, kBigFrameRetries);
    if (r == UserBreak) return r;
    if (r == 0) {
      Log("Big Frame.....");
      frameSize = 254;
    }
  }
  if (PauseAndCheckBreak(kPauseBeforeHandshakeMs)) return UserBreak;
  if (int r = Handshake(kProbe, kAccepted, kHandshakeAnswerMs, kHandshakeRetries)) return r;

  Log("OK!\r\n");
  if (int r = DiscardInput(kPollMs)) return r;
  if (int r = SendFirmware()) return r;

  stage = Configuring;
  return AwaitFlashing();
}

// A missing device is no failure here: the probe waits for the operator to
// switch the scanner on, and the scanner leaves the bus and comes back when
// it restarts into its boot ROM. Only a silent run bounds the whole probe.
int CkVEXUgd::ProbeBootRom() {
  const int64_t probeStart = NowMs();
  int reboots = 0;
  for (;;) {  // one probe cycle
    uint8_t reply = 0;
    bool gotReply = false;
    if (probeEnabled) {
      Log("Probing .");
      int unexpected = 0;
      for (;;) {
        if (SleepAndCheckBreak(kPollMs)) return UserBreak;
        // Drop what is waiting; a line that never falls silent is a fault.
        int64_t drainStart = NowMs();
        uint8_t stray;
        while (channel.Read(&stray, 1) > 0) {
          if (SleepAndCheckBreak(kPollMs)) return UserBreak;
          if (ElapsedMs(NowMs(), drainStart) > kStrayInputLimitMs || SilentLimitPassed(probeStart)) return Timeout;
        }
        // Probe about every 3 ms; after each second without an answer log a
        // dot, and after five such seconds try the application at 115200.
        int64_t window = NowMs();
        int silent = 0;
        for (;;) {
          channel.WriteBytes(&kProbe, 1);
          if (SleepAndCheckBreak(kProbeGapMs)) return UserBreak;
          if (channel.Read(&reply, 1) > 0) break;
          if (SilentLimitPassed(probeStart)) return Timeout;
          int e = ElapsedMs(NowMs(), window);
          if (e <= kProbeDotMs) continue;
          Log(".");
          silent += e;
          window = NowMs();
          if (silent <= kProbeWindowMs) continue;
          RebootFromApplication();
          Log("5s");
          reply = kProbe;
          break;
        }
        if (reply == kBootRomReady) {
          Log("[<].OK!\r\n");
          return 0;
        }
        if (reply == kBootRomAnswer) break;
        if (unexpected >= kMaxUnexpectedReplies) return UnknownError;
        Log("[%02X]", reply);
        ++unexpected;
      }
      // After '!': more '!' means an application answering every probe.
      if (SleepAndCheckBreak(kMoreAnswersPauseMs)) return UserBreak;
      int more = 0;
      uint8_t next;
      while (channel.Read(&next, 1) > 0) {
        if (next == kBootRomAnswer) ++more;
        if (SleepAndCheckBreak(kPollMs)) return UserBreak;
        if (SilentLimitPassed(probeStart)) return Timeout;
      }
      if (more > 0) {
        if (reboots > 1) {
          Log("Fail:Select USB Protocol!");
          return ParamError;
        }
        int r = SendRebootCommand();
        Log("\r(...Reboot(~UpDate~)...)\r");
        ++reboots;
        if (r != 0) return r;
        continue;  // a new probe cycle
      }
      Log("OK!\r\n");
    }

    Log("Waiting < ......");
    int64_t t0 = NowMs();
    for (;;) {
      if (channel.Read(&reply, 1) > 0) {
        gotReply = true;
        break;
      }
      if (SleepAndCheckBreak(kPollMs)) return UserBreak;
      if (SilentLimitPassed(probeStart)) return Timeout;
      if (probeEnabled && ElapsedMs(NowMs(), t0) > kReadyAfterAnswerMs) break;
    }
    if (!gotReply) {
      Log("Fail!\r\n");
      continue;
    }
    if (reply == kBootRomReady) {
      Log("OK!\r\n");
      return 0;
    }
    badByte = reply;
    return UnexpectedByte;
  }
}

int CkVEXUgd::RebootFromApplication() {
  channel.Close();
  SleepMs(kReopenGapMs);
  if (!channel.Open(port, 115200)) return UserBreak;
  SleepMs(kAppSettleMs);
  channel.WriteBytes(&kProbe, 1);
  SleepMs(kAppPauseMs);

  auto reopenAt9600 = [this]() {
    channel.Close();
    SleepMs(kReopenGapMs);
    return channel.Open(port, 9600) != 0;
  };

  uint8_t byte;
  int got = WaitByte(byte, kPollMs, kAppAnswerLimitMs);
  if (got == UserBreak) return UserBreak;
  if (got == 0) return reopenAt9600() ? 0 : UserBreak;

  std::vector<uint8_t> frame = DictateFrame("~upDate~");
  channel.WriteBlock(frame.data(), static_cast<int>(frame.size()));
  got = WaitByte(byte, kPollMs, kAppAnswerLimitMs);
  if (got == UserBreak) return UserBreak;
  if (!reopenAt9600()) return UserBreak;
  if (got == 0) return Timeout;
  if (byte != kAck) return UnknownError;
  SleepMs(kAppPauseMs);
  return 0;
}

int CkVEXUgd::SendProxyLoader() {
  std::vector<uint8_t> image;
  std::string failed;
  if (!LoadProxyLoader(loaderName, image, failed)) {
    SetFileName(failed);
    return OpenFileFailed;
  }
  PutLittleEndian32(&image[4], static_cast<uint32_t>(baudRate));  // the rate it listens at next

  int sent = 0;
  for (int offset = 0; offset < kProxyLoaderSize; offset += kProxyPieceBytes) {
    sent += channel.WriteBytes(image.data() + offset, kProxyPieceBytes);
    SleepMs(kProxyPieceGapMs);
    if (userBreak.load()) {
      channel.Close();
      Log("\rSend Proxy ...%d%%", sent * 100 / kProxyLoaderSize);
      return UserBreak;
    }
  }
  Log("\rSend Proxy ...100%%");
  return 0;
}

int CkVEXUgd::Handshake(int sendByte, int expectByte, int timeoutMs, int maxErrors) {
  const uint8_t request = static_cast<uint8_t>(sendByte & 0xFF);
  const uint8_t expected = static_cast<uint8_t>(expectByte & 0xFF);
  for (int errors = 0;; ++errors) {
    channel.WriteBytes(&request, 1);
    uint8_t reply = 0;
    int got = WaitByte(reply, kPollMs, timeoutMs);
    if (got == UserBreak) return UserBreak;
    if (got == 0) reply = 0x00;  // silence counts as a zero byte
    if (reply == expected) return 0;
    Log(" %02x ", reply);
    if (errors >= maxErrors) return TooManyErrors;
    if (SleepAndCheckBreak(kPollMs)) return UserBreak;
  }
}

int CkVEXUgd::SendFrame(const uint8_t* data) {
  std::vector<uint8_t> frame(static_cast<size_t>(frameSize) + 2);
  frame[0] = 0x02;
  uint8_t check = 0x02;
  for (int i = 0; i < frameSize; ++i) {
    frame[static_cast<size_t>(i) + 1] = data[i];
    check ^= data[i];
  }
  frame.back() = check;

  for (int rejected = 0;; ++rejected) {
    if (SleepAndCheckBreak(1)) return UserBreak;
    if (int r = DiscardInput(1, 64)) return r;
    channel.WriteBlock(frame.data(), static_cast<int>(frame.size()));
    uint8_t reply;
    int got = WaitByte(reply, 1, kFrameAnswerLimitMs);
    if (got == UserBreak) return UserBreak;
    if (got == 0) return Timeout;
    if (reply == kAccepted) return 0;
    if (reply != kRejected) {
      badByte = reply;
      return UnexpectedByte;
    }
    ++errorCount;
    if (rejected > 10) return TooManyErrors;
  }
}

int CkVEXUgd::SendFirmware() {
  Log("Setting Address = %d ....", address);
  if (int r = Handshake((address >> 8) & 0xFF, (address >> 8) & 0xFF, kEchoLimitMs, 0)) return r;
  if (int r = Handshake(address & 0xFF, address & 0xFF, kEchoLimitMs, 0)) return r;

  SetFileName(firmwarePath);
  FILE* file = std::fopen(firmwarePath.c_str(), "rb");
  if (!file) return ParamError;
  const int32_t size = FileLength(file);
  if (size < 0) {
    std::fclose(file);
    return ParamError;
  }
  totalBytes = size;
  int frames = FrameCount(size, frameSize);
  if (frames > kMaxFrames) {
    // More frames than the count's 16 bits can announce.
    std::fclose(file);
    return ParamError;
  }
  Log("OK!\r\nSetting Frames = 0x%04X ....", frames);
  Log("OK!\r\nFrame Size = 0x%04X ....", frameSize);
  int r = Handshake((frames >> 8) & 0xFF, (frames >> 8) & 0xFF, kEchoLimitMs, 0);
  if (r == 0) r = Handshake(frames & 0xFF, frames & 0xFF, kEchoLimitMs, 0);
  if (r) {
    std::fclose(file);
    return r;
  }

  Log("OK!\r\nUpgrade Data....\r\n");
  SetPhase(UpgradePhase::Sending);
  sentBytes = 0;
  // A short last read keeps the previous frame's bytes behind the new ones.
  std::vector<uint8_t> buffer(static_cast<size_t>(frameSize), 0);
  for (int i = 0; i < frames; ++i) {
    SleepMs(1);
    if (userBreak.load()) {
      channel.Close();
      Log("\rSend : %d%% errors: %d", i * 100 / frames, errorCount);
      std::fclose(file);
      return UserBreak;
    }
    std::fread(buffer.data(), 1, buffer.size(), file);
    if (int failure = SendFrame(buffer.data())) {
      Log("\rSend : %d%% errors: %d", i * 100 / frames, errorCount);
      std::fclose(file);
      return failure;
    }
    // The last frame is padded; count only the file's bytes.
    sentBytes = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(i + 1) * frameSize, size));
  }
  Log("\rSend : 100%% errors: %d", errorCount);
  std::fclose(file);
  return 0;
}

int CkVEXUgd::AwaitFlashing() {
  Log("\r\nErasing flash ..");
  SetPhase(UpgradePhase::Erasing);
  int64_t start = NowMs();
  int lastDot = 0;
  for (;;) {
    int64_t waitStart = NowMs();  // every byte restarts the limit...
    int limit = kEraseGapLimitMs;
    FlashWait(kEraseGapLimitMs, waitStart + kEraseGapLimitMs + kProgrammingLimitMs, true);
    // ...but '$' for ever must not hold a silent run.
    if (silentRun) limit = std::min(limit, kSilentRunWaitMs - ElapsedMs(waitStart, start));
    if (limit < 0) return Timeout;
    if (SleepAndCheckBreak(kPollMs)) return UserBreak;
    uint8_t byte;
    int got = WaitByte(byte, kPollMs, limit, waitStart);
    if (got == UserBreak) return UserBreak;
    if (got == 0) return Timeout;
    int sinceStart = ElapsedMs(NowMs(), start);
    if (sinceStart - lastDot >= kDotMs) {
      Log(".");
      lastDot = sinceStart;
    }
    if (byte == kErasing) continue;
    if (byte == kErased) break;
    badByte = byte;
    return UnexpectedByte;
  }

  SetPhase(UpgradePhase::Programming);
  Log("OK!\r\nProgramming .");
  lastDot = 0;
  start = NowMs();
  FlashWait(kProgrammingLimitMs, start + kProgrammingLimitMs);
  uint8_t byte;
  for (;;) {
    if (channel.Read(&byte, 1) > 0) break;
    if (channel.DeviceGone()) return Timeout;
    if (SleepAndCheckBreak(kPollMs)) return UserBreak;
    int sinceStart = ElapsedMs(NowMs(), start);
    if (sinceStart > kProgrammingLimitMs) return Timeout;
    if (sinceStart - lastDot >= kDotMs) {
      Log(".");
      lastDot = sinceStart;
    }
  }
  // A second byte right behind the first takes its place.
  uint8_t second;
  if (channel.Read(&second, 1) > 0) byte = second;
  badByte = byte;
  if (byte != kProgrammed) return UnexpectedByte;
  Log("OK!\r\n");
  return 0;
}

}  // namespace tolvar
