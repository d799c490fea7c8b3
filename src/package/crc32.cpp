#include "package/crc32.h"

#include <bit>
#include <cstring>
#include <mutex>

namespace tolvar {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the eight-byte fold reads words in little-endian order");

// tables[0] is the byte table; tables[k] advances a byte by k more zero
// bytes, so eight bytes can be folded with eight look-ups.
uint32_t tables[8][256];
std::once_flag tablesBuilt;

uint32_t Reflect(uint32_t value, int bits) {
  uint32_t out = 0;
  for (int i = 0; i < bits; ++i) {
    out = (out << 1) | (value & 1u);
    value >>= 1;
  }
  return out;
}

void BuildTables() {
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t value = Reflect(n, 8) << 24;
    for (int step = 0; step < 8; ++step)
      value = (value & 0x80000000u) ? (value << 1) ^ 0x04C11DB7u : (value << 1);
    tables[0][n] = Reflect(value, 32);
  }
  for (int k = 1; k < 8; ++k)
    for (int n = 0; n < 256; ++n)
      tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFFu];
}

}  // namespace

void BuildCrc32Table() { std::call_once(tablesBuilt, BuildTables); }

const uint32_t* Crc32Table() {
  BuildCrc32Table();
  return tables[0];
}

uint32_t Crc32Fold(uint32_t crc, const void* data, size_t length) {
  BuildCrc32Table();
  const auto* p = static_cast<const uint8_t*>(data);
  while (length >= 8) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = tables[7][lo & 0xFFu] ^ tables[6][(lo >> 8) & 0xFFu] ^
          tables[5][(lo >> 16) & 0xFFu] ^ tables[4][lo >> 24] ^
          tables[3][hi & 0xFFu] ^ tables[2][(hi >> 8) & 0xFFu] ^
          tables[1][(hi >> 16) & 0xFFu] ^ tables[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) crc = Crc32FoldByte(tables[0], crc, *p++);
  return crc;
}

uint32_t Crc32(const void* data, size_t length) {
  if (length == 0) return 0;
  return ~Crc32Fold(0xFFFFFFFFu, data, length);
}

}  // namespace tolvar
