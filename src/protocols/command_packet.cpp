/*
 * Builds, sends and receives packets for the text-command boot loader over the upgrader's channel.
 * CommandPacket frames a payload with the start byte, the type byte, a big-endian length and a
 * CRC-32 over everything before the CRC. SendCommandPacket writes that frame, and
 * ReceiveReplyPacket reads one reply of the same layout into a caller's 256-byte buffer and checks
 * its CRC. ConfirmCommand and QueryDevice each pair one send with one receive: the first tests the
 * payload's leading '0', the second copies the answer out as text. FindReplyPacket parses a reply
 * that is already in memory.
 */
#include "protocols/command_packet.h"

#include <cstring>
#include <string>

#include "package/crc32.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "protocols/upgrader.h"

namespace tolvar {

namespace {

constexpr uint8_t kStart = 0x02;
constexpr uint8_t kType = 0x05;
constexpr int kReplyLimitMs = 3000;  // the start byte, and each later piece of a reply
constexpr int kHeaderDelayMs = 100;  // after the start byte the header's three bytes are read at once
constexpr int kPollMs = 3;

static_assert(kSilentRunWaitMs > kReplyLimitMs, "a silent run must outlast a reply's wait");

// The stop request closes a serial port but leaves a data pipe open.
bool BreakRequested(CkVEXUgd& upgrader) {
  if (!upgrader.userBreak.load()) return false;
  if (upgrader.channel.isOpen) upgrader.channel.Close();
  return true;
}

}  // namespace

// Example: the payload "?OSVer" (6 bytes) gives a 14-byte packet. It is 02 05 00 06, the six
// characters, then the CRC-32 of those first 10 bytes in bytes 10 to 13.
std::vector<uint8_t> CommandPacket(std::string_view payload) {
  std::vector<uint8_t> packet(payload.size() + 8);
  packet[0] = kStart;
  packet[1] = kType;
  PutBigEndian16(&packet[2], static_cast<uint32_t>(payload.size()));
  std::memcpy(packet.data() + 4, payload.data(), payload.size());
  PutBigEndian32(packet.data() + 4 + payload.size(), Crc32(packet.data(), payload.size() + 4));
  return packet;
}

// Every offset is tried as a packet start. A candidate whose length runs past the end, or whose
// CRC fails, is dropped and the scan moves on by one byte, so a stray 02 05 in front of the real
// packet does not hide it.
bool FindReplyPacket(const std::vector<uint8_t>& bytes, std::string& payload) {
  for (size_t at = 0; at + 8 <= bytes.size(); ++at) {
    if (bytes[at] != kStart || bytes[at + 1] != kType) continue;
    const size_t n = BigEndian16(&bytes[at + 2]);
    if (n > static_cast<size_t>(kMaxCommandPayload) || at + n + 8 > bytes.size()) continue;
    if (Crc32(&bytes[at], n + 4) != BigEndian32(&bytes[at + n + 4])) continue;
    payload.assign(reinterpret_cast<const char*>(&bytes[at + 4]), n);
    return true;
  }
  return false;
}

int SendCommandPacket(CkVEXUgd& upgrader, std::string_view text) {
  if (text.size() > static_cast<size_t>(kMaxCommandPayload)) return 0;
  std::vector<uint8_t> packet = CommandPacket(text);
  return upgrader.channel.WriteBytes(packet.data(), static_cast<int>(packet.size()));
}

int ReceiveReplyPacket(CkVEXUgd& upgrader, uint8_t* buffer) {
  DeviceChannel& channel = upgrader.channel;
  // Hunt for the start byte; every dropped byte opens a new window (in a
  // silent run the whole hunt has a limit).
  const int64_t huntStart = NowMs();
  do {
    if (upgrader.SilentLimitPassed(huntStart)) return Timeout;
    SleepMs(kPollMs);
    if (BreakRequested(upgrader)) return UserBreak;
    int64_t t0 = NowMs();
    while (channel.Read(buffer, 1) <= 0) {
      if (channel.DeviceGone()) return Timeout;
      channel.SleepUntilInput(kPollMs);
      if (BreakRequested(upgrader)) return UserBreak;
      if (ElapsedMs(NowMs(), t0) > kReplyLimitMs || upgrader.SilentLimitPassed(huntStart)) return Timeout;
    }
  } while (buffer[0] != kStart);

  // The header's three bytes come in one read.
  SleepMs(kHeaderDelayMs);
  // Exactly three bytes must be waiting after the pause. If fewer have arrived, the result is
  // UnknownError and there is no further wait.
  if (channel.Read(buffer + 1, 3) != 3 || buffer[1] != kType) return UnknownError;
  int payload = static_cast<int>(BigEndian16(buffer + 2));
  // 4 header bytes, 248 payload bytes and 4 CRC bytes fill the 256-byte buffer exactly.
  if (payload > kMaxCommandPayload) return UnknownError;  // would not fit the buffer

  int wanted = payload + 4;
  int got = 0;
  // The payload and the CRC may arrive in pieces. Each piece gets its own 3000 ms window, so a
  // slow but steady reply never times out here.
  while (got < wanted) {
    int64_t t0 = NowMs();
    SleepMs(kPollMs);
    if (BreakRequested(upgrader)) return UserBreak;
    for (;;) {
      int n = channel.Read(buffer + 4 + got, wanted - got);
      if (n > 0) {
        got += n;
        break;
      }
      if (channel.DeviceGone()) return Timeout;
      channel.SleepUntilInput(kPollMs);
      if (BreakRequested(upgrader)) return UserBreak;
      if (ElapsedMs(NowMs(), t0) > kReplyLimitMs) return Timeout;
    }
  }

  uint32_t stored = BigEndian32(buffer + 4 + payload);
  if (Crc32(buffer, static_cast<size_t>(payload) + 4) != stored) return UnknownError;
  // The whole packet's length: a 3-byte payload returns 11.
  return payload + 8;
}

bool ConfirmCommand(CkVEXUgd& upgrader, std::string_view text) {
  uint8_t buffer[kCommandBufferSize] = {};
  SendCommandPacket(upgrader, text);
  return ReceiveReplyPacket(upgrader, buffer) > 0 && buffer[4] == '0';
}

int QueryDevice(CkVEXUgd& upgrader, std::string_view text, char* answer, int capacity) {
  std::string query(text);
  upgrader.Log("%s: ", query.c_str());
  uint8_t buffer[kCommandBufferSize] = {};
  SendCommandPacket(upgrader, text);
  int result = ReceiveReplyPacket(upgrader, buffer);
  if (result <= 0) return result;
  // Example: the reply "1.2" returns 11, so 3 characters are copied. A longer answer is cut to
  // capacity - 1 bytes so that the terminator still fits.
  int length = result - 8;
  if (length > capacity - 1) length = capacity - 1;
  std::memcpy(answer, buffer + 4, static_cast<size_t>(length));
  answer[length] = '\0';
  upgrader.Log("%s\r\n", answer);
  return 2;
}

}  // namespace tolvar
