#include "package/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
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

// A text field that may lack its NUL in a hostile file.
std::string_view FieldText(const char* field, size_t width) {
  return std::string_view(field, strnlen(field, width));
}

template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}

}  // namespace

const char* ExtractedFileName(const PackageEntry& entry) {
  for (const TagFile& t : kTagFiles)
    if (std::memcmp(entry.name, t.tag, 4) == 0) return t.file;
  return nullptr;
}

bool IsPackage(const PackageTrailer& trailer) { return std::memcmp(trailer.magic, "kVEX", 4) == 0; }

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
  // Lengths are 32-bit signed values in the trailer; a file beyond that
  // cannot be described, so it is refused like an unreadable one.
  if (st.st_size > INT32_MAX) return -1;
  const int32_t length = static_cast<int32_t>(st.st_size);

  if (length <= kPackageTrailerSize) {
    trailer->entries[0].size = length;
    return 0;
  }
  if (!ReadExactlyAt(package.get(), trailer, sizeof *trailer, length - kPackageTrailerSize)) {
    // The file shrank under us.
    std::memset(trailer, 0, sizeof *trailer);
    return -1;
  }
  if (std::memcmp(trailer->magic, "kVEX", 4) != 0) {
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
  // Reads stay chunks of at most 4096 bytes, each folded into the CRC as it
  // arrives; the block file writes are gathered in larger pieces, which
  // saves most of the system calls of the copy.
  std::vector<uint8_t> staging(16 * kPackageCopyChunk);

  for (int i = 0; i < 4 && trailer->entries[i].size != 0; ++i) {
    const PackageEntry& entry = trailer->entries[i];
    const char* file = ExtractedFileName(entry);
    // A block of unknown kind has no file of its own; its bytes are still
    // consumed so that the CRC covers them, but the package is refused: the
    // worker would otherwise send the whole package file in its place.
    if (file == nullptr) damaged = true;
    if (file != nullptr && std::memcmp(entry.name, "boot", 4) == 0) bootSlot = i;

    int blockFd = -1;
    if (file != nullptr) {
      if (root.empty()) return 0;
      blockFd = open((root + file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                     0600);
      if (blockFd < 0) return 0;
    }
    FileHandle block(blockFd);

    int64_t missing = entry.size > 0 ? entry.size : 0;
    bool cutShort = false;
    // Blocks end where the trailer begins; a size beyond that is damage, and
    // the copy stops there rather than read the trailer as block data.
    if (missing > blockArea - position) {
      missing = blockArea - position;
      cutShort = true;
    }
    size_t staged = 0;
    while (missing > 0) {
      const size_t want = static_cast<size_t>(missing < kPackageCopyChunk ? missing : kPackageCopyChunk);
      ssize_t got = ReadSome(package.get(), staging.data() + staged, want);
      if (got <= 0) {
        cutShort = true;
        break;
      }
      crc = Crc32Fold(crc, staging.data() + staged, static_cast<size_t>(got));
      staged += static_cast<size_t>(got);
      missing -= got;
      position += got;
      if (block.get() < 0) {
        staged = 0;  // no file: the bytes only feed the CRC
      } else if (staging.size() - staged < kPackageCopyChunk) {
        // A block file that cannot be written in full counts as one that
        // could not be created: a short file must never pass as extracted.
        if (!WriteAll(block.get(), staging.data(), staged)) return 0;
        staged = 0;
      }
    }
    if (staged > 0 && !WriteAll(block.get(), staging.data(), staged)) return 0;
    if (!block.Close()) return 0;
    if (cutShort) {
      damaged = true;
      break;
    }
  }
  package.Close();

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

void DescribePackage(const PackageTrailer& trailer, std::string& summary, std::string& detail) {
  summary += "Version: ";
  summary += FieldText(trailer.version);
  summary += "\r\nRelease: ";
  summary += FieldText(trailer.release);
  summary += "\r\nEngine: ";
  summary += FieldText(trailer.engine);

  detail += "Product:\r\n  ";
  detail += FieldText(trailer.product);
  detail += "\r\nEspecial: ";
  detail += FieldText(trailer.especial);
  detail += "\r\nFileList:";
  for (int i = 0; i < 4; ++i) {
    const PackageEntry& entry = trailer.entries[i];
    if (i > 0 && entry.size == 0) break;
    detail += "\r\n  " + std::to_string(i) + " -- Name:";
    detail += FieldText(entry.name);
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
