#pragma once
// Command packets of the text-command boot loader, in both directions:
// 02 05, payload length (big-endian), payload, CRC-32 (big-endian).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar {

class CkVEXUgd;

// Both sides work in 256-byte buffers, so a payload holds at most 248 bytes.
constexpr int kCommandBufferSize = 256;
constexpr int kMaxCommandPayload = kCommandBufferSize - 8;

std::vector<uint8_t> CommandPacket(std::string_view payload);

// The payload of the first whole, undamaged packet in `bytes` (stray bytes
// before it are skipped); false when there is none.
bool FindReplyPacket(const std::vector<uint8_t>& bytes, std::string& payload);

// Frames `text` and writes it byte by byte; returns the bytes written (0 for
// a text too long for a packet).
int SendCommandPacket(CkVEXUgd& upgrader, std::string_view text);

// Receives one reply into `buffer` (kCommandBufferSize bytes, zeroed by the
// caller). Returns the packet's length, or UserBreak, Timeout or UnknownError.
int ReceiveReplyPacket(CkVEXUgd& upgrader, uint8_t* buffer);

// True when the device accepted `text` (a valid reply whose payload begins
// with "0").
bool ConfirmCommand(CkVEXUgd& upgrader, std::string_view text);

// Sends the query `text` and copies the answer into `answer` (zeroed by the
// caller, `capacity` bytes) as a zero-terminated text. Returns 2, or the
// failing result of ReceiveReplyPacket.
int QueryDevice(CkVEXUgd& upgrader, std::string_view text, char* answer, int capacity);

}  // namespace tolvar
