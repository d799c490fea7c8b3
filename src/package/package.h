#pragma once
// Firmware package: up to four blocks back to back from offset 0, then a
// 588-byte trailer that names them and guards everything with a CRC-32.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace tolvar {

// Trailer and entry integers are little-endian on disk; the structs are read
// and written as raw bytes.
static_assert(std::endian::native == std::endian::little);

struct PackageEntry {
  uint8_t reserved0[4];    // travels with the entry when entries are exchanged
  int32_t size;            // block length; 0 ends the list
  char name[32];           // first four characters are the type tag
  int32_t flashArgument;   // used by "flah" blocks only
  uint8_t reserved1[32];
};

struct PackageTrailer {
  char magic[4];           // "kVEX", no terminator
  uint8_t reserved0[4];
  uint32_t crc;
  uint8_t reserved1[8];
  char engine[32];
  char version[24];
  char release[16];
  char especial[24];
  char product[104];
  PackageEntry entries[4];
  uint8_t reserved2[64];
};

static_assert(std::is_standard_layout_v<PackageEntry> && std::is_trivially_copyable_v<PackageEntry>);
static_assert(sizeof(PackageEntry) == 76);
static_assert(offsetof(PackageEntry, reserved0) == 0);
static_assert(offsetof(PackageEntry, size) == 4);
static_assert(offsetof(PackageEntry, name) == 8);
static_assert(offsetof(PackageEntry, flashArgument) == 40);
static_assert(offsetof(PackageEntry, reserved1) == 44);

static_assert(std::is_standard_layout_v<PackageTrailer> && std::is_trivially_copyable_v<PackageTrailer>);
static_assert(sizeof(PackageTrailer) == 588);
static_assert(offsetof(PackageTrailer, magic) == 0);
static_assert(offsetof(PackageTrailer, reserved0) == 4);
static_assert(offsetof(PackageTrailer, crc) == 8);
static_assert(offsetof(PackageTrailer, reserved1) == 12);
static_assert(offsetof(PackageTrailer, engine) == 20);
static_assert(offsetof(PackageTrailer, version) == 52);
static_assert(offsetof(PackageTrailer, release) == 76);
static_assert(offsetof(PackageTrailer, especial) == 92);
static_assert(offsetof(PackageTrailer, product) == 116);
static_assert(offsetof(PackageTrailer, entries) == 220);
static_assert(offsetof(PackageTrailer, reserved2) == 524);

constexpr int kPackageTrailerSize = 588;
constexpr int kPackageCopyChunk = 4096;

// The folder of the extracted blocks, relative to a temp root that ends with
// a separator.
constexpr const char* kExtractFolder = "kVEX";

// File (relative to a temp root) of the block whose name starts with one of
// the four type tags; nullptr for any other name.
const char* ExtractedFileName(const PackageEntry& entry);

// The trailer is a package's ("kVEX"), not a plain file's.
bool IsPackage(const PackageTrailer& trailer);

// A text field of the trailer or an entry, up to its NUL (a hostile file may
// leave it out).
template <size_t N>
std::string TrailerText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// Reads the package at `path` into `trailer` (always rewritten) and writes its
// blocks into TempRoot()'s "kVEX" folder.
//  1  package with a matching CRC; `crc` zeroed, the boot entry in slot 0
//  0  not a package (588 bytes or less, no magic): trailer zero except entry
//     0's size = file length; or a block file could not be written: trailer
//     exactly as read, earlier blocks written
// -1  the file cannot be opened (or is not a regular file, or is 2 GiB or
//     more): trailer zero
// -2  damaged package: CRC mismatch, blocks declared past the trailer, a read
//     error, or a block with an unknown tag; `crc` zeroed and entry 0's size =
//     file length
int ReadFirmwarePackage(const char* path, PackageTrailer* trailer);

// Where the reader puts the blocks of a package. ReadFirmwarePackage writes
// them into the extraction folder; the byte-level reader takes any sink.
class PackageBlockSink {
 public:
  virtual ~PackageBlockSink() = default;
  // A block of a known kind begins; `file` is its name under the temp root
  // (ExtractedFileName). False when it cannot be stored.
  virtual bool Begin(const char* file) = 0;
  // The block's next bytes, in order; false when they cannot be stored.
  virtual bool Write(const uint8_t* data, size_t count) = 0;
  // The block is complete; false when it could not be stored in full.
  virtual bool End() = 0;
};

// The reader on a whole package file already in memory, with the results of
// ReadFirmwarePackage (a sink that fails gives 0; -1 only for a null trailer
// or a file of 2 GiB or more). Blocks go to `sink`, or are only checked when
// it is null.
int ParseFirmwarePackage(const uint8_t* file, size_t length, PackageTrailer* trailer, PackageBlockSink* sink);

// Appends the preview texts of a package that ReadFirmwarePackage accepted.
void DescribePackage(const PackageTrailer& trailer, std::string& summary, std::string& detail);

// Deletes the block files a trailer names under `tempRoot` and then the
// "kVEX" folder if it is empty.
void RemoveExtractedFiles(const std::string& tempRoot, const PackageTrailer& trailer);

}  // namespace tolvar
