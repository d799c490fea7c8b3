/*
 * Builds a package byte image for tests. A PackageWriter collects blocks, trailer texts, a gap,
 * raw trailer bytes and an optional forced CRC through chained setters, and nothing is laid out
 * until Build, so the setters may come in any order. Build puts the blocks back to back, then the
 * gap, then a zero-filled trailer holding a four-byte magic, the texts, entries for up to four
 * blocks and the raw bytes, and it writes the CRC at offset 8 last. ReferenceCrc32 gives that CRC
 * when none was forced; CorruptByte and PatternBytes make inputs for tests.
 */
#include "support/package_writer.h"

#include <algorithm>
#include <cstring>

#include "support/temp_files.h"

namespace tolvar::test {
namespace {

// Little-endian: 0x11223344 at offset 8 gives bytes 8..11 = 44 33 22 11.
void PutLe32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Adds no NUL: the trailer starts zeroed, so "kern" in a 32-byte field is 4 bytes and 28 zeros,
// while text of `width` or more bytes is cut and has no NUL.
void PutText(std::vector<uint8_t>& out, size_t offset, size_t width, const std::string& text) {
  std::memcpy(out.data() + offset, text.data(), std::min(width, text.size()));
}

}  // namespace

PackageWriter& PackageWriter::Block(std::string name, std::vector<uint8_t> bytes,
                                    int32_t flashArgument) {
  // No declared size here, so Build uses bytes.size().
  blocks_.push_back({std::move(name), std::move(bytes), flashArgument, std::nullopt});
  return *this;
}

PackageWriter& PackageWriter::BlockWithSize(std::string name, std::vector<uint8_t> bytes,
                                            int32_t declaredSize) {
  blocks_.push_back({std::move(name), std::move(bytes), 0, declaredSize});
  return *this;
}

// Each text setter replaces the earlier value.
PackageWriter& PackageWriter::Engine(std::string text) { engine_ = std::move(text); return *this; }
PackageWriter& PackageWriter::Version(std::string text) { version_ = std::move(text); return *this; }
PackageWriter& PackageWriter::Release(std::string text) { release_ = std::move(text); return *this; }
PackageWriter& PackageWriter::Especial(std::string text) { especial_ = std::move(text); return *this; }
PackageWriter& PackageWriter::Product(std::string text) { product_ = std::move(text); return *this; }
PackageWriter& PackageWriter::Gap(std::vector<uint8_t> bytes) { gap_ = std::move(bytes); return *this; }
PackageWriter& PackageWriter::Crc(uint32_t crc) { crc_ = crc; return *this; }

// Kept in call order, so a later entry overwrites an earlier one where they overlap.
PackageWriter& PackageWriter::TrailerBytes(size_t offset, std::vector<uint8_t> bytes) {
  raw_.emplace_back(offset, std::move(bytes));
  return *this;
}

std::vector<uint8_t> PackageWriter::Build() const {
  std::vector<uint8_t> out;
  // Blocks are stored in call order with no padding between them.
  for (const PackageBlock& b : blocks_) out.insert(out.end(), b.bytes.begin(), b.bytes.end());
  // Length before the gap, so the CRC can leave the gap out.
  const size_t coveredBlocks = out.size();
  out.insert(out.end(), gap_.begin(), gap_.end());

  std::vector<uint8_t> trailer(kTrailerBytes, 0);
  std::memcpy(trailer.data(), "kVEX", 4);
  PutText(trailer, 20, 32, engine_);
  PutText(trailer, 52, 24, version_);
  PutText(trailer, 76, 16, release_);
  PutText(trailer, 92, 24, especial_);
  PutText(trailer, 116, 104, product_);
  // Entries are 76 bytes from offset 220; blocks past the fourth are in the data but get no entry.
  for (size_t i = 0; i < blocks_.size() && i < 4; ++i) {
    const PackageBlock& b = blocks_[i];
    const size_t entry = 220 + 76 * i;
    PutLe32(trailer, entry + 4,
            static_cast<uint32_t>(b.size ? *b.size : static_cast<int32_t>(b.bytes.size())));
    PutText(trailer, entry + 8, 32, b.name);
    PutLe32(trailer, entry + 40, static_cast<uint32_t>(b.flashArgument));
  }
  // Offsets at or past the trailer's end are ignored, and bytes that run past it are cut.
  for (const auto& [offset, bytes] : raw_)
    if (offset < kTrailerBytes)
      std::memcpy(trailer.data() + offset, bytes.data(), std::min(bytes.size(), kTrailerBytes - offset));

  // The CRC covers the blocks (not the gap) and the trailer with a zero CRC
  // field.
  uint32_t crc = crc_.value_or(0);
  if (!crc_) {
    std::vector<uint8_t> covered(out.begin(), out.begin() + static_cast<ptrdiff_t>(coveredBlocks));
    covered.insert(covered.end(), trailer.begin(), trailer.end());
    crc = ReferenceCrc32(covered.data(), covered.size());
  }
  // Written after the raw bytes, so it replaces any raw bytes given for offsets 8..11.
  PutLe32(trailer, 8, crc);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

bool PackageWriter::WriteTo(const std::string& path) const { return SaveFileBytes(path, Build()); }

// at() throws std::out_of_range for an offset past the end instead of writing out of bounds.
void CorruptByte(std::vector<uint8_t>& bytes, size_t offset) { bytes.at(offset) ^= 0xFF; }

uint32_t ReferenceCrc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    // Shifting right with 0xEDB88320 takes each byte least significant bit first; with the
    // starting all-ones value and the final inversion this is the standard CRC-32.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
  }
  return ~crc;
}

std::vector<uint8_t> PatternBytes(size_t count, uint32_t seed) {
  std::vector<uint8_t> out(count);
  // The +1 makes seed 0 start from state 1 rather than 0.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Xorshift steps 13, 17 and 5; each byte is the top 8 bits of the new state, so the same seed
    // always gives the same bytes.
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace tolvar::test
