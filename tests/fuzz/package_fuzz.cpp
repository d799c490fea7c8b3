// Fuzzes the firmware package reader with arbitrary file contents: the
// byte-level reader against an independent walk of the format, the file
// reader against the byte-level one, and the preview texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_device.h"
#include "package/package.h"
#include "platform/temp_folder.h"

namespace {

using tolvar::fuzz::Check;
using tolvar::PackageEntry;
using tolvar::PackageTrailer;

// Takes no block from the `failAt`th block of a known kind on (0-based).
class FailingSink final : public tolvar::PackageBlockSink {
 public:
  explicit FailingSink(int failAt) : failAt_(failAt) {}
  bool Begin(const char*) override { return begun++ < failAt_; }
  bool Write(const uint8_t*, size_t) override { return true; }
  bool End() override { return true; }
  int begun = 0;

 private:
  int failAt_;
};

class MemorySink final : public tolvar::PackageBlockSink {
 public:
  bool Begin(const char* file) override {
    current_ = &files[file];
    current_->clear();
    return true;
  }
  bool Write(const uint8_t* data, size_t count) override {
    Check(current_ != nullptr && count > 0 && count <= tolvar::kPackageCopyChunk);
    current_->insert(current_->end(), data, data + count);
    return true;
  }
  bool End() override {
    current_ = nullptr;
    return true;
  }
  std::map<std::string, std::vector<uint8_t>> files;

 private:
  std::vector<uint8_t>* current_ = nullptr;
};

bool AllZeroBut(const PackageTrailer& t, int32_t size) {
  PackageTrailer expected;
  std::memset(&expected, 0, sizeof expected);
  expected.entries[0].size = size;
  return std::memcmp(&t, &expected, sizeof t) == 0;
}

std::vector<uint8_t> ReadBack(const std::string& path) {
  std::vector<uint8_t> bytes;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return bytes;
  uint8_t buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  close(fd);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The file reader extracts into the private temp folder under $TMPDIR.
  setenv("TMPDIR", tolvar::fuzz::ScratchFolder().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t length = static_cast<int32_t>(size);
  PackageTrailer trailer;
  std::memset(&trailer, 0xAB, sizeof trailer);
  MemorySink sink;
  const int result = tolvar::ParseFirmwarePackage(data, size, &trailer, &sink);

  // The same walk, done independently: which blocks, where, and the CRC.
  PackageTrailer stored;
  std::memset(&stored, 0, sizeof stored);
  const bool isPackage = size > sizeof stored && std::memcmp(data + size - sizeof stored, "kVEX", 4) == 0;
  if (isPackage) std::memcpy(&stored, data + size - sizeof stored, sizeof stored);
  if (!isPackage) {
    Check(result == 0 && AllZeroBut(trailer, length) && sink.files.empty());
  } else {
    const size_t area = size - sizeof stored;
    size_t offset = 0;
    bool sound = true;
    int boot = -1;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::map<std::string, std::vector<uint8_t>> blocks;
    for (int i = 0; i < 4 && stored.entries[i].size != 0; ++i) {
      const PackageEntry& e = stored.entries[i];
      const char* file = tolvar::ExtractedFileName(e);
      size_t want = e.size > 0 ? static_cast<size_t>(e.size) : 0;
      if (file == nullptr) sound = false;
      if (file != nullptr && std::memcmp(e.name, "boot", 4) == 0) boot = i;
      size_t take = std::min(want, area - offset);
      crc = crc32(crc, data + offset, static_cast<uInt>(take));
      if (file != nullptr) blocks[file].assign(data + offset, data + offset + take);
      offset += take;
      if (take < want) {
        sound = false;
        break;
      }
    }
    PackageTrailer zeroed = stored;
    zeroed.crc = 0;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(&zeroed), sizeof zeroed);
    sound = sound && crc == stored.crc;

    // Every block of a known kind reached the sink whole, in the right file.
    Check(sink.files == blocks);
    if (sound) {
      Check(result == 1);
      PackageTrailer expected = zeroed;
      if (boot >= 1) std::swap(expected.entries[0], expected.entries[boot]);
      Check(std::memcmp(&trailer, &expected, sizeof trailer) == 0);
    } else {
      Check(result == -2);
      zeroed.entries[0].size = length;
      Check(std::memcmp(&trailer, &zeroed, sizeof trailer) == 0);
    }
  }

  // A block that cannot be stored ends the read with 0 and the trailer as
  // read.
  if (isPackage) {
    FailingSink failing(static_cast<int>(size % 4));
    PackageTrailer asRead;
    const int failed = tolvar::ParseFirmwarePackage(data, size, &asRead, &failing);
    if (failing.begun > static_cast<int>(size % 4)) {
      Check(failed == 0 && std::memcmp(&asRead, &stored, sizeof stored) == 0);
    } else {
      Check(failed == result);
    }
  }

  // The preview stays within the trailer's fields.
  std::string summary, detail;
  tolvar::DescribePackage(trailer, summary, detail);
  Check(summary.size() < 200 && detail.size() < 600);

  // The file reader gives the same trailer and writes the same blocks.
  const std::string path = tolvar::fuzz::ScratchFolder() + "/package.bin";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Check(fd >= 0);
  Check(write(fd, data, size) == static_cast<ssize_t>(size));
  close(fd);
  PackageTrailer fromFile;
  Check(tolvar::ReadFirmwarePackage(path.c_str(), &fromFile) == result);
  Check(std::memcmp(&fromFile, &trailer, sizeof trailer) == 0);
  const std::string root = tolvar::TempRoot();
  for (const auto& [file, bytes] : sink.files) Check(ReadBack(root + file) == bytes);
  tolvar::RemoveExtractedFiles(root, fromFile);
  return 0;
}
