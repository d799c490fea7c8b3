#include "package/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "package/crc32.h"
#include "platform/temp_folder.h"

namespace tolvar {
namespace {

struct TagFile {
  const char* tag;
  const char* file;
};
constexpr TagFile kTagFiles[] = {
    {"kern", "kVEX/kVex_kern.bin"},
    {"boot", "kVEX/kVex_boot.bin"},
    {"appl", "kVEX/kVex_appl.bin"},
    {"flah", "kVEX/kVex_flah.bin"},
};

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  // Closes now; false when the close reported an error (data not stored).
  bool Close() {
    int fd = std::exchange(fd_, -1);
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;
};

ssize_t ReadSome(int fd, void* buffer, size_t count) {
  for (;;) {
    ssize_t got = read(fd, buffer, count);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool ReadExactlyAt(int fd, void* buffer, size_t count, off_t offset) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    ssize_t got = pread(fd, p, count, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    offset += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t count) {
  while (count > 0) {
    ssize_t put = write(fd, data, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

const char* ExtractedFileName(const PackageEntry& entry) {
  for (const TagFile& t : kTagFiles)
    if (std::memcmp(entry.name, t.tag, 4) == 0) return t.file;
  return nullptr;
}

bool IsPackage(const PackageTrailer& trailer) { return std::memcmp(trailer.magic, "kVEX", 4) == 0; }

namespace {

// Where the reader's bytes come from: the package file, or bytes in memory.
class PackageSource {
 public:
  virtual ~PackageSource() = default;
  // Exactly `count` bytes at `offset`; false when they cannot be read.
  virtual bool ReadAt(void* buffer, size_t count, int64_t offset) = 0;
  // Up to `count` bytes after the ones read last (from offset 0 at first);
  // 0 or less when none come.
  virtual ssize_t ReadNext(void* buffer, size_t count) = 0;
};

class FileSource final : public PackageSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  bool ReadAt(void* buffer, size_t count, int64_t offset) override {
    return ReadExactlyAt(fd_, buffer, count, static_cast<off_t>(offset));
  }
  ssize_t ReadNext(void* buffer, size_t count) override { return ReadSome(fd_, buffer, count); }

 private:
  int fd_;
};

class MemorySource final : public PackageSource {
 public:
  MemorySource(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  bool ReadAt(void* buffer, size_t count, int64_t offset) override {
    if (offset < 0 || static_cast<uint64_t>(offset) > length_ || count > length_ - static_cast<size_t>(offset))
      return false;
    std::memcpy(buffer, data_ + offset, count);
    return true;
  }
  ssize_t ReadNext(void* buffer, size_t count) override {
    size_t n = std::min(count, length_ - next_);
    if (n > 0) std::memcpy(buffer, data_ + next_, n);
    next_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t next_ = 0;
};

// Block files in the extraction folder under `root`.
class ExtractionSink final : public PackageBlockSink {
 public:
  explicit ExtractionSink(std::string root) : root_(std::move(root)) {}

  bool Begin(const char* file) override {
    if (root_.empty()) return false;
    block_ = std::make_unique<FileHandle>(
        open((root_ + file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    staged_ = 0;
    return block_->get() >= 0;
  }
  // Writes are gathered in larger pieces than the reader's chunks, which
  // saves most of the system calls of the copy.
  bool Write(const uint8_t* data, size_t count) override {
    if (staging_.size() - staged_ < count && !Flush()) return false;
    if (count > staging_.size()) return WriteAll(block_->get(), data, count);
    std::memcpy(staging_.data() + staged_, data, count);
    staged_ += count;
    return true;
  }
  // A block file that cannot be written in full counts as one that could not
  // be created: a short file must never pass as extracted.
  bool End() override { return Flush() && block_->Close(); }

 private:
  bool Flush() {
    bool ok = staged_ == 0 || WriteAll(block_->get(), staging_.data(), staged_);
    staged_ = 0;
    return ok;
  }

  std::string root_;
  std::unique_ptr<FileHandle> block_;
  std::vector<uint8_t> staging_ = std::vector<uint8_t>(16 * kPackageCopyChunk);
  size_t staged_ = 0;
};

// The reader itself; `trailer` is rewritten whatever happens.
int ParsePackage(PackageSource& source, int64_t fileLength, PackageTrailer* trailer, PackageBlockSink* sink) {
  std::memset(trailer, 0, sizeof *trailer);
  // Lengths are 32-bit signed values in the trailer; a file beyond that
  // cannot be described, so it is refused like an unreadable one.
  if (fileLength < 0 || fileLength > INT32_MAX) return -1;
  const int32_t length = static_cast<int32_t>(fileLength);

  if (length <= kPackageTrailerSize) {
    trailer->entries[0].size = length;
    return 0;
  }
  if (!source.ReadAt(trailer, sizeof *trailer, length - kPackageTrailerSize)) {
    // The file shrank under us.
    std::memset(trailer, 0, sizeof *trailer);
    return -1;
  }
  if (!IsPackage(*trailer)) {
    std::memset(trailer, 0, sizeof *trailer);
    trailer->entries[0].size = length;
    return 0;
  }

  BuildCrc32Table();
  uint32_t crc = 0xFFFFFFFFu;
  int bootSlot = -1;
  bool damaged = false;
  const int64_t blockArea = length - kPackageTrailerSize;
  int64_t position = 0;
  uint8_t chunk[kPackageCopyChunk];

  for (int i = 0; i < 4 && trailer->entries[i].size != 0; ++i) {
    const PackageEntry& entry = trailer->entries[i];
    const char* file = ExtractedFileName(entry);
    // A block of unknown kind has no file of its own; its bytes are still
    // consumed so that the CRC covers them, but the package is refused: the
    // worker would otherwise send the whole package file in its place.
    if (file == nullptr) damaged = true;
    if (file != nullptr && std::memcmp(entry.name, "boot", 4) == 0) bootSlot = i;
    PackageBlockSink* out = file != nullptr ? sink : nullptr;
    if (out != nullptr && !out->Begin(file)) return 0;

    int64_t missing = entry.size > 0 ? entry.size : 0;
    bool cutShort = false;
    // Blocks end where the trailer begins; a size beyond that is damage, and
    // the copy stops there rather than read the trailer as block data.
    if (missing > blockArea - position) {
      missing = blockArea - position;
      cutShort = true;
    }
    // Chunks of at most 4096 bytes, each folded into the CRC as it arrives.
    while (missing > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(missing, kPackageCopyChunk));
      ssize_t got = source.ReadNext(chunk, want);
      if (got <= 0) {
        cutShort = true;
        break;
      }
      crc = Crc32Fold(crc, chunk, static_cast<size_t>(got));
      missing -= got;
      position += got;
      if (out != nullptr && !out->Write(chunk, static_cast<size_t>(got))) return 0;
    }
    if (out != nullptr && !out->End()) return 0;
    if (cutShort) {
      damaged = true;
      break;
    }
  }

  const uint32_t stored = trailer->crc;
  trailer->crc = 0;
  crc = ~Crc32Fold(crc, trailer, sizeof *trailer);
  if (damaged || crc != stored) {
    trailer->entries[0].size = length;
    return -2;
  }
  if (bootSlot >= 1) std::swap(trailer->entries[0], trailer->entries[bootSlot]);
  return 1;
}

}  // namespace

int ParseFirmwarePackage(const uint8_t* file, size_t length, PackageTrailer* trailer, PackageBlockSink* sink) {
  if (trailer == nullptr) return -1;
  if (file == nullptr) length = 0;
  MemorySource source(file, length);
  return ParsePackage(source, length > INT32_MAX ? int64_t{-1} : static_cast<int64_t>(length), trailer, sink);
}

int ReadFirmwarePackage(const char* path, PackageTrailer* trailer) {
  if (trailer == nullptr) return -1;
  const std::string root = TempRoot();
  if (!root.empty()) mkdir((root + kExtractFolder).c_str(), 0700);

  std::memset(trailer, 0, sizeof *trailer);
  if (path == nullptr) return -1;
  // Non-blocking so that a FIFO cannot stall the open; it is then refused as
  // not a regular file.
  FileHandle package(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (package.get() < 0) return -1;
  struct stat st {};
  if (fstat(package.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  FileSource source(package.get());
  ExtractionSink sink(root);
  return ParsePackage(source, st.st_size, trailer, &sink);
}

void DescribePackage(const PackageTrailer& trailer, std::string& summary, std::string& detail) {
  summary += "Version: ";
  summary += TrailerText(trailer.version);
  summary += "\r\nRelease: ";
  summary += TrailerText(trailer.release);
  summary += "\r\nEngine: ";
  summary += TrailerText(trailer.engine);

  detail += "Product:\r\n  ";
  detail += TrailerText(trailer.product);
  detail += "\r\nEspecial: ";
  detail += TrailerText(trailer.especial);
  detail += "\r\nFileList:";
  for (int i = 0; i < 4; ++i) {
    const PackageEntry& entry = trailer.entries[i];
    if (i > 0 && entry.size == 0) break;
    detail += "\r\n  " + std::to_string(i) + " -- Name:";
    detail += TrailerText(entry.name);
    detail += " (" + std::to_string(entry.size) + "Bytes)";
  }
}

void RemoveExtractedFiles(const std::string& tempRoot, const PackageTrailer& trailer) {
  // An empty root would turn the names into paths below the working folder.
  if (tempRoot.empty()) return;
  unlink((tempRoot + "kVEX/file.txt").c_str());
  for (int i = 0; i < 4 && trailer.entries[i].size != 0; ++i) {
    const char* file = ExtractedFileName(trailer.entries[i]);
    if (file != nullptr) unlink((tempRoot + file).c_str());
  }
  rmdir((tempRoot + kExtractFolder).c_str());
}

}  // namespace tolvar
