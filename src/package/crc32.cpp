#include "package/crc32.h"

#include <bit>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TOLVAR_CRC_CLMUL 1
#endif

namespace tolvar {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the wide folds read words in little-endian order");

// tables[0] is the byte table; tables[k] advances a byte by k more zero
// bytes, so sixteen bytes can be folded with sixteen independent look-ups.
uint32_t tables[16][256];
std::once_flag tablesBuilt;
// The fastest fold this processor runs; chosen together with the tables.
uint32_t (*bestFold)(uint32_t, const uint8_t*, size_t) = nullptr;

uint32_t Reflect(uint32_t value, int bits) {
  uint32_t out = 0;
  for (int i = 0; i < bits; ++i) {
    out = (out << 1) | (value & 1u);
    value >>= 1;
  }
  return out;
}

uint32_t TableFold(uint32_t crc, const uint8_t* p, size_t length) {
  while (length >= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    w[0] ^= crc;
    crc = 0;
    for (int i = 0; i < 4; ++i) {
      const uint32_t(*t)[256] = &tables[15 - 4 * i];
      crc ^= t[0][w[i] & 0xFFu] ^ t[-1][(w[i] >> 8) & 0xFFu] ^ t[-2][(w[i] >> 16) & 0xFFu] ^
             t[-3][w[i] >> 24];
    }
    p += 16;
    length -= 16;
  }
  while (length-- > 0) crc = Crc32FoldByte(tables[0], crc, *p++);
  return crc;
}

#ifdef TOLVAR_CRC_CLMUL
// Carry-less multiplication folding: four 128-bit lanes are folded forward
// by 512 bits at a time, then into one lane, then reduced to 32 bits with a
// Barrett step. The constants are powers of x modulo the CRC polynomial, in
// the bit-reflected order of this CRC.
__attribute__((target("pclmul,sse2"))) __m128i FoldLane(__m128i lane, __m128i k, __m128i next) {
  __m128i low = _mm_clmulepi64_si128(lane, k, 0x00);
  __m128i high = _mm_clmulepi64_si128(lane, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse2"))) uint32_t ClmulFold(uint32_t crc, const uint8_t* p,
                                                          size_t length) {
  if (length < 64) return TableFold(crc, p, length);
  const size_t wide = length & ~size_t{15};
  const uint8_t* const end = p + wide;
  auto load = [](const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };

  const __m128i by512 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i by128 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i by64 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

  __m128i a = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i b = load(p + 16), c = load(p + 32), d = load(p + 48);
  p += 64;
  while (end - p >= 64) {
    a = FoldLane(a, by512, load(p));
    b = FoldLane(b, by512, load(p + 16));
    c = FoldLane(c, by512, load(p + 32));
    d = FoldLane(d, by512, load(p + 48));
    p += 64;
  }
  a = FoldLane(a, by128, b);
  a = FoldLane(a, by128, c);
  a = FoldLane(a, by128, d);
  for (; p < end; p += 16) a = FoldLane(a, by128, load(p));

  // 128 bits to 64.
  __m128i t = _mm_clmulepi64_si128(a, by128, 0x10);
  a = _mm_xor_si128(_mm_srli_si128(a, 8), t);
  // 64 bits to 32 (plus the 32 that stay for the Barrett step).
  t = _mm_srli_si128(a, 4);
  a = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(a, low32), by64, 0x00), t);
  // Barrett reduction.
  t = _mm_clmulepi64_si128(_mm_and_si128(a, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  a = _mm_xor_si128(a, t);
  crc = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(a, 4)));

  return TableFold(crc, end, length - wide);
}
#endif

void BuildTables() {
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t value = Reflect(n, 8) << 24;
    for (int step = 0; step < 8; ++step)
      value = (value & 0x80000000u) ? (value << 1) ^ 0x04C11DB7u : (value << 1);
    tables[0][n] = Reflect(value, 32);
  }
  for (int k = 1; k < 16; ++k)
    for (int n = 0; n < 256; ++n)
      tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFFu];
  bestFold = TableFold;
#ifdef TOLVAR_CRC_CLMUL
  if (__builtin_cpu_supports("pclmul")) bestFold = ClmulFold;
#endif
}

}  // namespace

void BuildCrc32Table() { std::call_once(tablesBuilt, BuildTables); }

const uint32_t* Crc32Table() {
  BuildCrc32Table();
  return tables[0];
}

uint32_t Crc32Fold(uint32_t crc, const void* data, size_t length) {
  BuildCrc32Table();
  return bestFold(crc, static_cast<const uint8_t*>(data), length);
}

uint32_t Crc32FoldPortable(uint32_t crc, const void* data, size_t length) {
  BuildCrc32Table();
  return TableFold(crc, static_cast<const uint8_t*>(data), length);
}

uint32_t Crc32(const void* data, size_t length) {
  if (length == 0) return 0;
  return ~Crc32Fold(0xFFFFFFFFu, data, length);
}

}  // namespace tolvar
