#pragma once
// CRC-32 of ISO-HDLC / IEEE 802.3 (the zlib CRC-32), shared by the package
// reader and the wire protocols. One process-wide table, built once.
#include <cstddef>
#include <cstdint>

namespace tolvar {

// Builds the process-wide table (entry n is the reflected remainder of byte
// n). Safe to call from any thread, any number of times: the table is built
// exactly once and no caller ever sees it half-built.
void BuildCrc32Table();

// The 256-entry table; builds it first when needed.
const uint32_t* Crc32Table();

// CRC-32 of `length` bytes: start 0xFFFFFFFF, fold every byte, complement.
// A length of 0 yields 0.
uint32_t Crc32(const void* data, size_t length);

// One step of Crc32 on a running value, without start value or complement.
inline uint32_t Crc32FoldByte(const uint32_t* table, uint32_t crc, uint8_t byte) {
  return (crc >> 8) ^ table[(crc ^ byte) & 0xFFu];
}

// Folds `length` bytes into a running value, exactly as Crc32FoldByte would
// one by one, but many bytes at a time (carry-less multiplication where the
// processor has it).
uint32_t Crc32Fold(uint32_t crc, const void* data, size_t length);

// The same fold with tables only, as used where the processor lacks
// carry-less multiplication; exposed so that tests cover it everywhere.
uint32_t Crc32FoldPortable(uint32_t crc, const void* data, size_t length);

}  // namespace tolvar
