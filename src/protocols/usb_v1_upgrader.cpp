/*
 * Runs the USB V1 upgrade of one firmware file. It opens the port and sends the "~UpgradeV1.0~"
 * dictate, then waits for the loader's '<'. Next it sends a parameter packet sealed with CRC32,
 * followed by the file in data packets of frameSize bytes, each acknowledged with 06. Finally it
 * waits for 06 while the loader writes its flash. RunUsbV1Upgrade calls these steps in order,
 * stops at the first nonzero result, moves stage and phase forward, and always hands the result to
 * ReportResult. totalBytes and sentBytes carry the progress; errorCount and badByte feed the log.
 */
#include "protocols/usb_v1_upgrader.h"

#include <cstdio>
#include <cstring>

#include "package/crc32.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "protocols/dictate_frame.h"

namespace tolvar {

namespace {

constexpr uint8_t kReady = '<';
constexpr uint8_t kWait = '!';
constexpr uint8_t kAbort = 0x04;
constexpr uint8_t kConfiguring = '$';
// Counted across the whole file, not per packet: the 17th error reply ends the send with
// TooManyErrors.
constexpr int kMaxErrorReplies = 16;

// Waits and pauses, in ms.
constexpr int kPollMs = 3;
constexpr int kNoLimit = -1;  // the operator's STOP ends the wait (a silent run's limit still holds)
// About a second between the port opening and the dictate, hearing STOP at every step.
constexpr int kDictateDelaySteps = 20;
constexpr int kDictateDelayStepMs = 50;
constexpr int kDictateAnswerLimitMs = 5000;  // 06 to the dictate
constexpr int kReadyLimitMs = 5000;          // '<' after it; a '!' starts it once more
constexpr int kConfigurationPollMs = 100;
constexpr int kConfigurationLimitMs = 20000;  // from its start; '$' does not extend it
constexpr int kDotMs = 1000;                  // a progress dot every second of the configuration

static_assert(kSilentRunWaitMs > kConfigurationLimitMs, "a silent run must outlast the configuration wait");
static_assert(kSilentRunWaitMs > kDictateAnswerLimitMs && kSilentRunWaitMs > kReadyLimitMs,
              "a silent run must outlast the dictate's answers");

}  // namespace

std::vector<uint8_t> ParameterPacket(uint32_t totalBytes, uint32_t frameSize) {
  // Layout: 02 02 and the fixed bytes 00 09, data type 0, then the total bytes and the frame size,
  // each little-endian, and last a little-endian CRC32 of the first 13 bytes.
  std::vector<uint8_t> packet(17, 0);
  packet[0] = 0x02;
  packet[1] = 0x02;
  packet[2] = 0x00;
  packet[3] = 0x09;
  packet[4] = 0;  // data type
  PutLittleEndian32(&packet[5], totalBytes);
  PutLittleEndian32(&packet[9], frameSize);
  PutLittleEndian32(&packet[13], Crc32(packet.data(), 13));
  return packet;
}

std::vector<uint8_t> DataPacket(const uint8_t* data, int count) {
  size_t n = static_cast<size_t>(count);
  size_t length = n + 8;
  // A packet is 02 02, the big-endian count, the data, and a little-endian CRC32 over everything
  // before it. A packet whose length is a multiple of 32 gets one extra zero byte: 24 data bytes
  // make 32, which are sent as 33.
  std::vector<uint8_t> packet(length % 32 == 0 ? length + 1 : length, 0);
  packet[0] = 0x02;
  packet[1] = 0x02;
  PutBigEndian16(&packet[2], static_cast<uint32_t>(n));
  if (n) std::memcpy(&packet[4], data, n);
  PutLittleEndian32(&packet[4 + n], Crc32(packet.data(), n + 4));
  return packet;  // the padding byte, when present, stays 0
}

// Only checks that the file opens, and records its name for an OpenFileFailed report.
bool CkVEXZRUgdUSBV1::FileReadable() {
  SetFileName(firmwarePath);
  FILE* file = std::fopen(firmwarePath.c_str(), "rb");
  if (!file) return false;
  std::fclose(file);
  return true;
}

int CkVEXZRUgdUSBV1::RunUsbV1Upgrade() {
  ReportAfresh();
  stage = Probing;
  int result;
  if (!FileReadable()) {
    result = OpenFileFailed;
  } else if (frameSize <= 0) {
    result = ParamError;
  } else {
    channel.Close();
    SetPhase(UpgradePhase::WaitingForLoader);
    result = OpenAndWait();
    if (result == 0) result = SendUpgradeDictate();
    if (result == 0) {
      stage = Sending;
      result = SendParameters();
      if (result == 0) {
        SetPhase(UpgradePhase::Sending);
        result = SendData();
      }
    }
    if (result == 0) {
      stage = Configuring;
      SetPhase(UpgradePhase::Programming);  // '$' while the loader writes the flash
      result = AwaitConfiguration();
    }
    if (result == 0) {
      stage = Finished;
      result = Success;
    }
  }
  // Every outcome is reported, early failures included. This logs it and, for anything but
  // BlockDone, closes the channel and the log.
  ReportResult(result);
  return result;
}

int UsbV1ProbeLimitMs() {
  // The pause before the dictate, then the wait for its ACK, each poll of
  // which may overshoot by a poll.
  return kDictateDelaySteps * (kPollMs + kDictateDelayStepMs) + kDictateAnswerLimitMs + 3 * kPollMs;
}

int CkVEXZRUgdUSBV1::OpenAndWait() {
  Log("\r\nOpen USB/COM%d... ", port);
  channel.Close();
  if (!channel.Open(port, static_cast<int>(baudRate))) {
    Log("Fail!");
    return ParamError;
  }
  Log("OK!\r\nProbing ... ");
  // On USB the data pipe may not be ready yet; it is polled every 3 ms until it is.
  if (port == 0) {
    // The operator plugs the device in, or stops; a silent run gives up.
    const int64_t start = NowMs();
    while (!channel.IsPipeReady()) {
      if (SleepAndCheckBreak(kPollMs)) return UserBreak;
      if (SilentLimitPassed(start)) return Timeout;
    }
  }
  Log("OK!\r\n");
  return 0;
}

int CkVEXZRUgdUSBV1::SendUpgradeDictate() {
  Log("Upgrade Dictate... ");
  // Twenty steps of 3 ms plus 50 ms make about 1.06 s, and STOP is heard only at the start of each
  // step.
  for (int i = 0; i < kDictateDelaySteps; ++i) {
    if (SleepAndCheckBreak(kPollMs)) return UserBreak;
    SleepMs(kDictateDelayStepMs);
  }
  std::vector<uint8_t> frame = DictateFrame("~UpgradeV1.0~");
  channel.WriteBlock(frame.data(), static_cast<int>(frame.size()));

  uint8_t reply;
  int got = WaitByte(reply, kPollMs, kDictateAnswerLimitMs);
  if (got == UserBreak) return UserBreak;
  if (got == 0) return Timeout;
  if (reply != kAck) {
    badByte = reply;
    return UnexpectedByte;
  }

  Log("OK!\r\nWaiting for '<'...");
  bool waited = false;
  for (;;) {
    got = WaitByte(reply, kPollMs, kReadyLimitMs);
    if (got == UserBreak) return UserBreak;
    if (got == 0) return Timeout;
    if (reply == kReady) {
      Log("OK!");
      return 0;
    }
    // One '!' restarts the 5 s wait for '<'. A second '!' or any other byte ends the dictate as
    // UnexpectedByte, kept in badByte.
    if (reply == kWait && !waited) {
      waited = true;  // accepted once; the limit starts again
      continue;
    }
    badByte = reply;
    return UnexpectedByte;
  }
}

int CkVEXZRUgdUSBV1::SendParameters() {
  // Drops leftover bytes so that the three 06 replies below can only answer the parameter packet.
  if (int r = DiscardInput(kPollMs)) return r;

  SetFileName(firmwarePath);
  FILE* file = std::fopen(firmwarePath.c_str(), "rb");
  if (!file) return OpenFileFailed;
  const int32_t size = FileLength(file);
  std::fclose(file);
  if (size < 0) return OpenFileFailed;
  // totalBytes is measured here, before the parameter packet announces it and before SendData uses
  // it as its end.
  totalBytes = size;

  Log("\r\nPrepare data... \t\t \r\nTotal Size = %dBytes! \t\t \r\nDataType: 0! \t\t \r\nFrame Size = %d!",
      totalBytes.load(), frameSize + 8);
  BuildCrc32Table();
  std::vector<uint8_t> packet =
      ParameterPacket(static_cast<uint32_t>(totalBytes.load()), static_cast<uint32_t>(frameSize));
  channel.WriteBlock(packet.data(), static_cast<int>(packet.size()));

  // Expects three 06 replies, one per logged step, with no limit of their own; any other byte ends
  // the send with UnknownError.
  for (const char* step : {"\r\nSend Frame ....", "\r\nAnalysis Param data....", "\r\nFlash Operate...."}) {
    if (SleepAndCheckBreak(kPollMs)) return UserBreak;
    Log("%s", step);
    uint8_t reply;
    int got = WaitByte(reply, kPollMs, kNoLimit);
    if (got == UserBreak) return UserBreak;
    if (got == 0) return Timeout;
    if (reply != kAck) {
      Log("Fail!");
      return UnknownError;
    }
    Log("OK!");
  }
  Log("\r\n");
  return 0;
}

int CkVEXZRUgdUSBV1::SendData() {
  Log("Send data......\r\n");
  SetFileName(firmwarePath);
  FILE* file = std::fopen(firmwarePath.c_str(), "rb");
  if (!file) return OpenFileFailed;

  const int total = totalBytes.load();
  int offset = 0;
  errorCount = 0;
  sentBytes = 0;
  const int64_t start = NowMs();
  auto progressLine = [&]() {
    // Computed in 64 bits so offset × 100 cannot overflow; an empty file shows 100%.
    int percent = total > 0 ? static_cast<int>(int64_t{offset} * 100 / total) : 100;
    Log("\rSend: %3d%%, %3.1fseconds!", percent, ElapsedMs(NowMs(), start) / 1000.0);
  };
  // Closes the file and logs the last progress line. It closes the channel only on UserBreak and
  // leaves other results to ReportResult.
  auto stop = [&](int result) {
    if (result == UserBreak) channel.Close();
    std::fclose(file);
    progressLine();
    return result;
  };

  std::vector<uint8_t> data(static_cast<size_t>(frameSize));
  while (offset < total) {
    // The last frame is shorter: 30 bytes with a frameSize of 14 go as 14, 14 and 2.
    int n = frameSize < total - offset ? frameSize : total - offset;
    size_t got = std::fread(data.data(), 1, static_cast<size_t>(n), file);
    if (got != static_cast<size_t>(n)) {
      // The file shrank under us: never send stale bytes as firmware.
      std::fclose(file);
      return OpenFileFailed;
    }
    std::vector<uint8_t> packet = DataPacket(data.data(), n);
    // The same packet is sent again after each error reply until 06 arrives; 04 from the loader
    // aborts as Timeout.
    for (;;) {
      channel.WriteBlock(packet.data(), static_cast<int>(packet.size()));
      uint8_t reply;
      int got = WaitByte(reply, 1, kNoLimit);
      if (got == UserBreak) return stop(UserBreak);
      if (got == 0) return stop(Timeout);
      if (reply == kAck) break;
      if (reply == kAbort) return stop(Timeout);
      if (++errorCount > kMaxErrorReplies) return stop(TooManyErrors);
      Log("\r\nError Code:(%02x)\r\n", static_cast<unsigned>(reply));
    }
    offset += n;
    // Progress moves only after the packet has been acknowledged.
    sentBytes = offset;
    SleepMs(1);
    if (userBreak.load()) return stop(UserBreak);
  }

  int elapsed = ElapsedMs(NowMs(), start);
  // The divisor is at least 1 ms; 70000 bytes in 3500 ms gives 20000 bytes/s.
  int speed = static_cast<int>(int64_t{total} * 1000 / (elapsed > 0 ? elapsed : 1));
  Log("\r\nSpeed: %d bytes/s,%3.1fseconds!Errors: %d!", speed, elapsed / 1000.0, errorCount);
  std::fclose(file);
  return 0;
}

int CkVEXZRUgdUSBV1::AwaitConfiguration() {
  Log("\r\nConfig System .");
  const int64_t start = NowMs();
  // Announces a fixed 20 s flash wait counted from start, with no extension per sign of life.
  FlashWait(kConfigurationLimitMs, start + kConfigurationLimitMs);
  for (;;) {
    int lastDot = 0;
    uint8_t reply;
    while (channel.Read(&reply, 1) <= 0) {
      // An unplugged device ends the wait at once.
      if (channel.DeviceGone()) return Timeout;
      if (SleepAndCheckBreak(kPollMs)) return UserBreak;
      int e = ElapsedMs(NowMs(), start);
      if (e - lastDot >= kDotMs) {
        Log(".");
        lastDot = e;
      }
      SleepMs(kConfigurationPollMs);
      // e was taken before the 100 ms sleep, so the wait can run about one poll past 20 s.
      if (e > kConfigurationLimitMs) return Timeout;  // "$" does not extend the limit
    }
    if (reply == kConfiguring) {
      Log("$.");
      continue;
    }
    // 06 ends the configuration; any other byte is kept in badByte and ends it as UnknownError.
    if (reply == kAck) return 0;
    badByte = reply;
    return UnknownError;
  }
}

}  // namespace tolvar
