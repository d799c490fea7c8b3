#pragma once
// Builds firmware package files for tests: blocks back to back, then the
// 588-byte trailer with its CRC-32. The CRC here is computed independently of
// the program's own, so tests of the reader do not check it against itself.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvar::test {

struct PackageBlock {
  std::string name;              // first four characters are the tag ("kern", "boot", ...)
  std::vector<uint8_t> bytes;
  int32_t flashArgument = 0;
  std::optional<int32_t> size;   // declared size; bytes.size() when not given
};

class PackageWriter {
 public:
  PackageWriter& Block(std::string name, std::vector<uint8_t> bytes, int32_t flashArgument = 0);
  // Appends a block whose declared size differs from its bytes (oversize,
  // negative, ...).
  PackageWriter& BlockWithSize(std::string name, std::vector<uint8_t> bytes, int32_t declaredSize);
  PackageWriter& Engine(std::string text);
  PackageWriter& Version(std::string text);
  PackageWriter& Release(std::string text);
  PackageWriter& Especial(std::string text);
  PackageWriter& Product(std::string text);
  // Bytes between the last block and the trailer (not covered by the CRC).
  PackageWriter& Gap(std::vector<uint8_t> bytes);
  // Raw bytes of a trailer field, written after the texts (e.g. to fill a text
  // field without a NUL, or to set reserved bytes). Offset within the trailer.
  PackageWriter& TrailerBytes(size_t offset, std::vector<uint8_t> bytes);
  // Stores this CRC instead of the right one.
  PackageWriter& Crc(uint32_t crc);

  std::vector<uint8_t> Build() const;
  // Writes Build() to `path`; false on any I/O failure.
  bool WriteTo(const std::string& path) const;

  const std::vector<PackageBlock>& blocks() const { return blocks_; }

 private:
  std::vector<PackageBlock> blocks_;
  std::string engine_, version_, release_, especial_, product_;
  std::vector<uint8_t> gap_;
  std::vector<std::pair<size_t, std::vector<uint8_t>>> raw_;
  std::optional<uint32_t> crc_;
};

constexpr size_t kTrailerBytes = 588;

// Offset of the trailer in a built package.
inline size_t TrailerOffset(const std::vector<uint8_t>& package) {
  return package.size() - kTrailerBytes;
}

// Flips every bit of one byte.
void CorruptByte(std::vector<uint8_t>& bytes, size_t offset);

// The standard CRC-32, bit by bit.
uint32_t ReferenceCrc32(const uint8_t* data, size_t length);

// Deterministic pseudo-random bytes.
std::vector<uint8_t> PatternBytes(size_t count, uint32_t seed);

}  // namespace tolvar::test
