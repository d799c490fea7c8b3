/*
 * Drives an upgrade through the text-command boot loader. It opens the port at 9600 and probes the
 * boot ROM, may move to a faster rate, and identifies the loader from its version answers. It then
 * announces the transfer's parameters, streams CRC-checked frames and waits for the device's final
 * verdict. RunCommandUpgrade calls these steps in that order, and each step returns 0 to let the
 * next one run. MatchSystemInfo sets bootKind, and for some loaders address or frameSize, which
 * TransferBlock then uses to choose its commands and frame length. The waits poll userBreak
 * through BreakRequested.
 */
#include "protocols/command_upgrader.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "package/crc32.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "protocols/command_packet.h"

namespace tolvar {

namespace {

constexpr uint8_t kAccepted = '*';
constexpr uint8_t kResend = '!';
constexpr uint8_t kStored = '^';
constexpr uint8_t kFailed = '%';

// Waits and pauses, in ms.
constexpr int kPollMs = 3;
constexpr int kReopenGapMs = 10;                // between closing the port and opening it at 9600
constexpr int kPauseBeforeRateCommandMs = 200;  // after the probe, before "#COMM:"
constexpr int kPauseBeforeReopenMs = 1000;      // "#COMM:" taken, before the port opens at the new rate
constexpr int kPauseBeforeEchoMs = 500;
constexpr int kSpeedEchoLimitMs = 1000;  // '%' echoed at the new rate
constexpr int kSpeedEchoRetries = 5;
constexpr int kFrameAnswerLimitMs = 5000;
constexpr int kFinalWaitLimitMs = 30000;  // without a byte; each '*' starts it again
constexpr int kDotMs = 1000;              // a progress dot every second of the final wait
constexpr int kExitToRebootMs = 500;      // "@Exit" after a boot block, then the reboot frame

static_assert(kSilentRunWaitMs > kFinalWaitLimitMs, "a silent run must outlast the final wait");
static_assert(kSilentRunWaitMs > kFrameAnswerLimitMs, "a silent run must outlast a frame's answer");

// Only prefix.size() bytes are compared, so "NO OS" matches any answer that begins with it. An
// empty answer from a failed query matches no nonempty prefix.
bool StartsWith(const char* text, std::string_view prefix) {
  return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

// Example: Command("!Frames", 12) gives "!Frames:12".
std::string Command(const char* name, long value) { return std::string(name) + ":" + std::to_string(value); }

}  // namespace

// bootKind 3 is the kind a KD7304 keeps when MatchSystemInfo finds no boot version it knows.
// lastBlock 1 makes a successful run end with "@Exit" and Success rather than "@NextDown" and
// BlockDone.
CkVEXZR3Ugd::CkVEXZR3Ugd() {
  bootBlock = 0;
  bootKind = 3;
  lastBlock = 1;
}

void CkVEXZR3Ugd::SetFileType(std::string text) { fileType = std::move(text); }

bool CkVEXZR3Ugd::BreakRequested() {
  if (!userBreak.load()) return false;
  if (channel.isOpen) channel.Close();  // a data pipe stays open
  return true;
}

int CkVEXZR3Ugd::RunCommandUpgrade() {
  ReportAfresh();
  Log("Initialization Param.....");
  BuildCrc32Table();
  Log("SUCCESSED!\r\nOpen COM%d With 9600 ....", port);
  if (channel.isOpen) channel.Close();
  SleepMs(kReopenGapMs);

  int result = 0;
  bool sayExit = true;
  if (!channel.Open(port, 9600)) {
    result = OpenPortFailed;
  } else {
    Log("OK!\r\n");
    stage = Probing;
    SetPhase(UpgradePhase::WaitingForLoader);
    result = ProbeBootRom();
    if (result != 0) {
      sayExit = false;  // nothing is listening for commands
    } else {
      // Only a serial port (port nonzero, no bulk-to-serial link) changes rate. Otherwise the
      // transfer stays on the channel as it was opened.
      if (port != 0 && bulkToSerial == 0) {
        SleepMs(kPauseBeforeRateCommandMs);
        result = ChangeBaudRate();
      }
      if (result == 0) {
        Log("Match SysInfo:\r\n");
        stage = Sending;
        result = MatchSystemInfo();
      }
      if (result == 0) result = TransferBlock();
      if (result == 0) {
        SetPhase(UpgradePhase::Configuring);
        // When boot kinds 1 to 4 write a boot block, the loader is sent "@Exit" and, 500 ms later,
        // the reboot command. This happens before the closing command below.
        if (bootKind >= 1 && bootKind <= 4 && bootBlock) {
          SendCommandPacket(*this, "@Exit");
          SleepMs(kExitToRebootMs);
          SendRebootCommand();
        }
        if (lastBlock == 0) {
          SendCommandPacket(*this, "@NextDown");
          result = BlockDone;
        } else {
          SendCommandPacket(*this, "@Exit");
          result = Success;
        }
        sayExit = false;
      }
    }
  }
  // sayExit is still set only when a step after a successful probe failed, so the loader, which is
  // still listening, is told to leave.
  if (sayExit) SendCommandPacket(*this, "@Exit");
  ReportResult(result);
  stage = Finished;
  return result;
}

int CkVEXZR3Ugd::ChangeBaudRate() {
  Log("Change COM%d BaudRate to %d....", port, static_cast<int>(baudRate));
  uint8_t reply[kCommandBufferSize] = {};
  // Example: at 115200 the text is "#COMM:115200,8,0,1". The reply's first payload byte must be
  // '0'; any other byte is kept in badByte.
  SendCommandPacket(*this, "#COMM:" + std::to_string(baudRate) + ",8,0,1");
  int r = ReceiveReplyPacket(*this, reply);
  if (r <= 0) return r;
  badByte = reply[4];
  if (badByte != '0') return UnexpectedByte;

  // The pause lets the device switch before the port reopens at the new rate. The '%' echo then
  // shows that both sides agree on the rate, and any nonzero Handshake result becomes
  // UnknownError.
  if (PauseAndCheckBreak(kPauseBeforeReopenMs)) return UserBreak;
  if (channel.isOpen) channel.Close();
  if (!channel.Open(port, static_cast<int>(baudRate))) return OpenPortFailed;
  Log("OK!\r\nHandShaking .....");
  if (PauseAndCheckBreak(kPauseBeforeEchoMs)) return UserBreak;
  if (Handshake('%', '%', kSpeedEchoLimitMs, kSpeedEchoRetries) != 0) return UnknownError;
  Log("OK!\r\n");
  return 0;
}

int CkVEXZR3Ugd::MatchSystemInfo() {
  char os[128] = {}, boot[128] = {}, hard[128] = {};
  // The query results are ignored. A failed query leaves its zeroed buffer empty, and with all
  // three empty no branch below matches, so the run ends in ParamError.
  QueryDevice(*this, "?OSVer", os, sizeof os);
  QueryDevice(*this, "?BootVer", boot, sizeof boot);
  QueryDevice(*this, "?HardVer", hard, sizeof hard);

  bool noOs = StartsWith(os, "NO OS");
  // Order matters: the specific KD7304 boot versions are tested before the generic KD7304 branch,
  // which would otherwise take them.
  if (StartsWith(os, "ADSP-BF533") && StartsWith(boot, "ADSP-BF533 v1.0") &&
      StartsWith(hard, "ADSP-BLACKFIN533")) {
    bootKind = 1;
  } else if (noOs && StartsWith(boot, "KD7304 BOOT v2.0") && StartsWith(hard, "KD7304 v1.0")) {
    bootKind = 2;
  } else if (noOs && StartsWith(boot, "KD7304 BOOT v3.0") && StartsWith(hard, "KD7304 v1.0")) {
    bootKind = 3;
  } else if (noOs && StartsWith(boot, "KD7304 BOOT v3.1") && StartsWith(hard, "KD7304 v1.0")) {
    bootKind = 4;
  } else if (noOs && StartsWith(hard, "KD7319 v1.0")) {
    bootKind = 30;
  } else if (StartsWith(os, "oCore-III") &&
             (StartsWith(boot, "V3.0") || StartsWith(boot, "V3.1") || StartsWith(boot, "V3.2"))) {
    bootKind = 20;
    // 1024-byte frames on a serial port (the same test that runs ChangeBaudRate), 4091 otherwise.
    frameSize = (port != 0 && bulkToSerial == 0) ? 1024 : 4091;
  } else if (noOs && StartsWith(hard, "KD7304 v1.0")) {
    // A KD7304 with another boot version keeps the kind it had.
  } else {
    Log("Unknown Boot Version!\r\n");
    return ParamError;
  }

  if (bootKind == 1 || bootKind == 2) {
    const char* type = fileType.c_str();
    if (StartsWith(type, "boot")) {
      address = 0x20000000;
    } else if (StartsWith(type, "kern")) {
      address = 0x20010000;
    } else if (StartsWith(type, "appl")) {
      address = 0x200D0000;
    } else if (StartsWith(type, "flah:") &&
               ((type[5] >= '0' && type[5] <= '9') || (type[5] >= 'A' && type[5] <= 'F'))) {
      // Only an upper-case hex digit is accepted. Example: "flah:B" gives 11 * 0x10000, so the
      // address is 0x200B0000.
      int digit = type[5] <= '9' ? type[5] - '0' : type[5] - 'A' + 10;
      address = 0x20000000 + digit * 0x10000;
    } else {
      Log("Unknown filetype!\r\n");
      return ParamError;
    }
    // With fileType cleared, TransferBlock's nonempty test skips that step.
    if (bootKind == 1) SetFileType("");  // this loader takes no "!FileType"
  }
  return 0;
}

bool CkVEXZR3Ugd::SetParameter(const std::string& command) {
  uint8_t reply[kCommandBufferSize] = {};
  SendCommandPacket(*this, command);
  return ReceiveReplyPacket(*this, reply) > 0 && reply[4] == '0';
}

int CkVEXZR3Ugd::TransferBlock() {
  Log("Open Firmware file....");
  SetFileName(firmwarePath);
  FILE* file = std::fopen(firmwarePath.c_str(), "rb");
  if (!file) return OpenFileFailed;
  const int32_t size = FileLength(file);
  std::fclose(file);
  // The file is opened here only to measure it, and opened again below for the data once the
  // device has taken the parameters. frameSize is bounded because the frame buffer is sized from
  // kMaxFrameSize.
  if (size < 0 || frameSize <= 0 || frameSize > kMaxFrameSize) return ParamError;
  totalBytes = size;
  int frames = FrameCount(size, frameSize);

  Log("OK!\r\nSetting DataLens = %d ....", totalBytes.load());
  // Each parameter must be answered with a payload that starts with '0', in this order, before
  // ">Start". Kinds 1, 2 and 20 also get "!Address".
  if (!SetParameter(Command("!DataLens", totalBytes))) return UnknownError;
  Log("OK!\r\nSetting Frames = %d ....", frames);
  if (!SetParameter(Command("!Frames", frames))) return UnknownError;
  Log("OK!\r\nSetting Frame size = %d ....", frameSize);
  if (!ConfirmCommand(*this, Command("!FrameSize", frameSize))) return UnknownError;
  if (bootKind == 1 || bootKind == 2 || bootKind == 20) {
    Log("OK!\r\nSetting Address = 0x%x ....", static_cast<unsigned>(address));
    if (!ConfirmCommand(*this, Command("!Address", address))) return UnknownError;
  }
  if (!fileType.empty()) {
    Log("OK!\r\nSetting filetype = %s ....", fileType.c_str());
    if (!ConfirmCommand(*this, "!FileType:" + fileType)) return UnknownError;
  }
  Log("OK!\r\nUpdating Start Sign .....");
  if (!ConfirmCommand(*this, ">Start")) return UnknownError;

  Log("OK!\r\nSend data ..");
  file = std::fopen(firmwarePath.c_str(), "rb");
  if (!file) return OpenFileFailed;
  SetPhase(UpgradePhase::Sending);
  sentBytes = 0;
  // The extra 5 bytes are needed because SendFirmwareFrame shifts the data one byte right for the
  // start byte and appends the 4-byte CRC in place.
  std::vector<uint8_t> frame(static_cast<size_t>(kMaxFrameSize) + 5);
  for (int k = 0; k < frames; ++k) {
    SleepMs(1);
    if (BreakRequested()) {
      Log("\r\nSend : %d%% errors: %d", k * 100 / frames, errorCount);
      std::fclose(file);
      return UserBreak;
    }
    size_t n = std::fread(frame.data(), 1, static_cast<size_t>(frameSize), file);
    // The last frame is filled up with zeros; the length went out with "!DataLens".
    std::memset(frame.data() + n, 0, static_cast<size_t>(frameSize) - n);
    if (int r = SendFirmwareFrame(frame.data())) {
      Log("\r\nSend : %d%% errors: %d", k * 100 / frames, errorCount);
      std::fclose(file);
      return r;
    }
    sentBytes = (k + 1) * frameSize;
  }
  std::fclose(file);
  Log("\rSend : 100%% errors: %d\r\nSystem Config .....", errorCount);
  stage = Configuring;
  SetPhase(UpgradePhase::Programming);
  if (int r = AwaitSystemConfig()) return r;
  Log("OK!\r\n");
  return 0;
}

// The frame is built once, before the retry loop, so every resend writes the same frameSize + 5
// bytes. These are 0x02, the data, and the big-endian CRC-32 of the start byte and data; frameSize
// 1024 sends 1029 bytes.
int CkVEXZR3Ugd::SendFirmwareFrame(uint8_t* frame) {
  const size_t size = static_cast<size_t>(frameSize);
  std::memmove(frame + 1, frame, size);
  frame[0] = 0x02;
  PutBigEndian32(frame + size + 1, Crc32(frame, size + 1));

  for (int attempts = 0;; ++attempts) {
    SleepMs(1);
    if (BreakRequested()) return UserBreak;
    // Input left over from earlier is drained first, so that it cannot be taken as this frame's
    // answer.
    const int64_t drainStart = NowMs();
    uint8_t stray;
    while (channel.Read(&stray, 1) > 0) {
      SleepMs(1);
      if (BreakRequested()) return UserBreak;
      if (SilentLimitPassed(drainStart)) return Timeout;
    }
    channel.WriteBlock(frame, frameSize + 5);

    int64_t t0 = NowMs();
    uint8_t reply;
    while (channel.Read(&reply, 1) <= 0) {
      if (channel.DeviceGone()) return Timeout;
      channel.SleepUntilInput(1);  // wakes as the answer arrives
      if (BreakRequested()) return UserBreak;
      if (ElapsedMs(NowMs(), t0) > kFrameAnswerLimitMs) return Timeout;
    }
    if (reply == kAccepted) return 0;
    if (reply != kResend) {
      badByte = reply;
      return UnexpectedByte;
    }
    ++errorCount;
    if (attempts > 10) return TooManyErrors;  // the twelfth "!" for this frame
  }
}

// Each '*' starts a fresh 30-second wait for the next byte. Only SilentLimitPassed bounds the loop
// as a whole.
int CkVEXZR3Ugd::AwaitSystemConfig() {
  const int64_t start = NowMs();
  for (;;) {
    if (SilentLimitPassed(start)) return Timeout;  // '*' for ever
    int64_t t0 = NowMs();
    int64_t lastDot = t0;
    FlashWait(kFinalWaitLimitMs, t0 + kFinalWaitLimitMs);
    SleepMs(kPollMs);
    if (BreakRequested()) return UserBreak;
    uint8_t reply;
    while (channel.Read(&reply, 1) <= 0) {
      if (channel.DeviceGone()) return Timeout;
      SleepMs(kPollMs);
      if (BreakRequested()) return UserBreak;
      int64_t now = NowMs();
      if (ElapsedMs(now, t0) > kFinalWaitLimitMs || SilentLimitPassed(start)) return Timeout;
      if (ElapsedMs(now, lastDot) > kDotMs) {
        Log(".");
        lastDot = now;
      }
    }
    switch (reply) {
      case kStored:
        return 0;
      // '!' here is counted in errorCount, yet it still returns 0, the same as '^'.
      case kResend:
        ++errorCount;
        return 0;
      case kFailed:
        return UnknownError;
      case kAccepted:
        continue;  // still busy: a fresh wait
      default:
        badByte = reply;
        return UnexpectedByte;
    }
  }
}

}  // namespace tolvar
