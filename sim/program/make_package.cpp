// "virtual-scanner --make-package FILE": writes a sample firmware package
// (blocks of pseudo-random bytes and the trailer that names them) for trying
// the upgrade program against the virtual scanner.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "package/crc32.h"
#include "package/package.h"
#include "sim/adapters/pty_adapter.h"

namespace tolvar::sim {

namespace {

// Printed to stderr, with exit code 2, for every bad or incomplete command line; the limit of four
// blocks given here is the one ParseBlocks enforces.
const char kMakePackageUsage[] =
    "Usage: virtual-scanner --make-package FILE [--engine TEXT] [--version TEXT] [--blocks LIST]\n"
    "Writes a sample firmware package and exits.\n"
    "  --engine TEXT   hardware name the package is for (default KD6415)\n"
    "  --version TEXT  firmware version it carries (default 3.07.001)\n"
    "  --blocks LIST   blocks as TAG:BYTES, comma-separated, tags kern boot appl flah\n"
    "                  (default appl:65536; at most four)\n";

// Text must be strictly shorter than width so at least one NUL follows it: with width 8, a
// 7-character text fits and an 8-character one is refused, leaving the field untouched.
bool SetText(char* field, size_t width, const std::string& text) {
  if (text.size() >= width) return false;
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size());
  return true;
}

// Each item must be TAG:BYTES with one of the four tags and 1 to 64 MiB; "appl:" parses as 0 and
// "appl:12k" stops at 'k', so both are refused. getline drops a trailing empty item, so "appl:10,"
// is one block.
bool ParseBlocks(const std::string& list, std::vector<std::pair<std::string, int32_t>>& blocks) {
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    size_t colon = item.find(':');
    if (colon == std::string::npos) return false;
    std::string tag = item.substr(0, colon);
    if (tag != "kern" && tag != "boot" && tag != "appl" && tag != "flah") return false;
    char* end = nullptr;
    long size = std::strtol(item.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || size <= 0 || size > 64L * 1024 * 1024) return false;
    blocks.emplace_back(tag, static_cast<int32_t>(size));
  }
  return !blocks.empty() && blocks.size() <= 4;
}

}  // namespace

// argv[1] is "--make-package" itself, so the loop reads FILE as its value; a repeated option keeps
// its last value.
int MakePackageMain(int argc, char** argv) {
  std::string file, engine = "KD6415", version = "3.07.001", list = "appl:65536";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--make-package" && hasValue) {
      file = argv[++i];
    } else if (arg == "--engine" && hasValue) {
      engine = argv[++i];
    } else if (arg == "--version" && hasValue) {
      version = argv[++i];
    } else if (arg == "--blocks" && hasValue) {
      list = argv[++i];
    } else {
      std::fputs(kMakePackageUsage, stderr);
      return 2;
    }
  }
  std::vector<std::pair<std::string, int32_t>> blocks;
  PackageTrailer trailer{};
  if (file.empty() || !ParseBlocks(list, blocks) || !SetText(trailer.engine, sizeof trailer.engine, engine) ||
      !SetText(trailer.version, sizeof trailer.version, version)) {
    std::fputs(kMakePackageUsage, stderr);
    return 2;
  }
  std::memcpy(trailer.magic, "kVEX", 4);
  SetText(trailer.release, sizeof trailer.release, "sample");
  SetText(trailer.product, sizeof trailer.product, "Tolvar Mobile Scanner");

  std::string bytes;
  // A fixed seed with one 32-bit xorshift step per byte, taking the top 8 bits, gives the same
  // bytes for the same arguments; the state runs on across blocks, so blocks of equal size differ.
  uint32_t seed = 0x2545F491u;
  for (size_t i = 0; i < blocks.size(); ++i) {
    PackageEntry& entry = trailer.entries[i];
    entry.size = blocks[i].second;
    SetText(entry.name, sizeof entry.name, blocks[i].first);
    for (int32_t n = 0; n < entry.size; ++n) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      bytes.push_back(static_cast<char>(seed >> 24));
    }
  }
  // The CRC covers the blocks and the trailer with its own field zero.
  trailer.crc = 0;
  bytes.append(reinterpret_cast<const char*>(&trailer), sizeof trailer);
  uint32_t crc = Crc32(bytes.data(), bytes.size());
  // The trailer sits in the last sizeof trailer bytes, so its crc field is found at that start
  // plus its offset; the value is copied in host byte order.
  std::memcpy(bytes.data() + bytes.size() - sizeof trailer + offsetof(PackageTrailer, crc), &crc, sizeof crc);

  if (!WriteFileAtomically(file, bytes)) {
    std::fprintf(stderr, "virtual-scanner: cannot write %s\n", file.c_str());
    return 1;
  }
  std::printf("virtual-scanner: wrote %s (%zu block%s for %s, version %s, %zu bytes)\n", file.c_str(),
              blocks.size(), blocks.size() == 1 ? "" : "s", engine.c_str(), version.c_str(), bytes.size());
  return 0;
}

}  // namespace tolvar::sim
