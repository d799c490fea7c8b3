/*
 * Checks the CRC-32 routines against zlib's crc32 and get_crc_table: known strings, the 256-entry
 * table, every length and start alignment of patterned data, folding in pieces, and first use from
 * several threads at once. Crc32 returns the finished value, while Crc32Fold, Crc32FoldByte and
 * Crc32FoldPortable carry a running register that starts at 0xFFFFFFFF and is complemented at the
 * end.
 */
#include "package/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/package_writer.h"

namespace tolvar {
namespace {

TEST(Crc32, KnownValues) {
  struct Case {
    const char* text;
    uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  // strlen gives each case's length, so the empty string folds zero bytes and must come out as 0.
  for (const Case& c : cases) EXPECT_EQ(Crc32(c.text, std::strlen(c.text)), c.crc) << c.text;
}

TEST(Crc32, TableIsTheStandardOne) {
  const uint32_t* ours = Crc32Table();
  const auto* standard = get_crc_table();
  for (int n = 0; n < 256; ++n) ASSERT_EQ(ours[n], standard[n]) << "entry " << n;
  EXPECT_EQ(ours[1], 0x77073096u);
  EXPECT_EQ(ours[255], 0x2D02EF8Du);
}

// The wide folds (carry-less multiplication where available, and the table
// fold used elsewhere) must match zlib for every length and alignment,
// including the lengths around their 16- and 64-byte steps.
TEST(Crc32, AgreesWithZlibOnRandomData) {
  const std::vector<uint8_t> data = test::PatternBytes(100'031, 7);
  for (size_t length : {1, 7, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 191, 4096, 4111,
                        65'537, 100'000}) {
    // Starts 0 to 15 cover every position against a 16-byte step; the largest read, 100,000 bytes
    // from offset 15, ends at 100,015, inside the 100,031 generated bytes.
    for (size_t start = 0; start < 16; ++start) {
      const uint8_t* p = data.data() + start;
      const uLong expected = crc32(0, p, static_cast<uInt>(length));
      ASSERT_EQ(Crc32(p, length), expected) << length << " at " << start;
      // The portable fold returns the raw register, so it starts from all ones and is complemented
      // before comparing with zlib's finished value.
      ASSERT_EQ(~Crc32FoldPortable(0xFFFFFFFFu, p, length), expected) << length << " at " << start;
    }
  }
}

TEST(Crc32, FoldInPiecesEqualsOneCall) {
  const std::vector<uint8_t> data = test::PatternBytes(10'000, 3);
  const uint32_t* table = Crc32Table();
  uint32_t byteByByte = 0xFFFFFFFFu;
  for (uint8_t b : data) byteByByte = Crc32FoldByte(table, byteByByte, b);
  uint32_t pieces = 0xFFFFFFFFu;
  size_t at = 0;
  for (size_t piece : {size_t{1}, size_t{4096}, size_t{13}, size_t{0}, size_t{5000}}) {
    pieces = Crc32Fold(pieces, data.data() + at, piece);
    at += piece;
  }
  pieces = Crc32Fold(pieces, data.data() + at, data.size() - at);
  EXPECT_EQ(byteByByte, pieces);
  EXPECT_EQ(~pieces, Crc32(data.data(), data.size()));
}

// Run under ThreadSanitizer: concurrent first use must neither race nor show
// a half-built table.
TEST(Crc32, ConcurrentBuildNeverShowsAPartialTable) {
  const auto* standard = get_crc_table();
  std::vector<std::thread> threads;
  // Each thread adds only to its own slot, so the counts need no lock.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong, standard] {
      BuildCrc32Table();
      const uint32_t* table = Crc32Table();
      for (int n = 0; n < 256; ++n) wrong[t] += table[n] != standard[n];
      wrong[t] += Crc32("123456789", 9) != 0xCBF43926u;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace tolvar
