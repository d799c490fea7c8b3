// Reading a 64 MiB firmware package (copy of the blocks into their files with
// the CRC folded in) against a plain 4096-byte read loop of the same file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "package/crc32.h"
#include "package/package.h"
#include "platform/temp_folder.h"
#include "support/temp_files.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kPackageBytes = 64 * kMiB;
// Each of the seven rounds times one plain read and one package read; only the fastest of each is
// kept.
constexpr int kRounds = 7;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Lays out a 16 MiB "kern" block, then an "appl" block sized so that blocks plus trailer come to
// exactly kPackageBytes, then the trailer.
bool WritePackage(const std::string& path) {
  using namespace tolvar;
  const size_t kernBytes = 16 * kMiB;
  const size_t applBytes = kPackageBytes - kernBytes - sizeof(PackageTrailer);
  const std::vector<uint8_t> blocks = bench::Pattern(kernBytes + applBytes, 12345);
  PackageTrailer t{};
  std::memcpy(t.magic, "kVEX", 4);
  std::strcpy(t.engine, "KH47");
  t.entries[0].size = static_cast<int32_t>(kernBytes);
  std::memcpy(t.entries[0].name, "kern", 4);
  t.entries[1].size = static_cast<int32_t>(applBytes);
  std::memcpy(t.entries[1].name, "appl", 4);
  // The CRC runs over both blocks and then over the trailer itself, whose crc field is still zero
  // from the value-initialised `t{}`; the result is inverted only after that last fold, so the
  // field must be set after this step.
  uint32_t crc = Crc32Fold(0xFFFFFFFFu, blocks.data(), blocks.size());
  t.crc = ~Crc32Fold(crc, &t, sizeof t);

  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // A short write of either part fails the whole file; fclose is checked as well, since buffered
  // bytes are flushed there.
  bool ok = std::fwrite(blocks.data(), 1, blocks.size(), f) == blocks.size() &&
            std::fwrite(&t, 1, sizeof t, f) == sizeof t;
  return std::fclose(f) == 0 && ok;
}

// Returns the bytes read before end of file or the first read error, and 0 when the file cannot be
// opened.
size_t PlainRead(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  char buffer[4096];
  size_t total = 0;
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) total += static_cast<size_t>(got);
  close(fd);
  return total;
}

}  // namespace

int main() {
  tolvar::test::ScratchFolder folder;
  if (folder.path().empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = folder.File("package.bin");
  if (!WritePackage(path)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }

  // Warm the page cache, then keep the best of several rounds of each.
  PlainRead(path);
  // Starting at 1e9 seconds means the first round's time always replaces the start value.
  double bestRead = 1e9, bestPackage = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    size_t n = PlainRead(path);
    bestRead = std::min(bestRead, Seconds(t0));
    // Any count other than the full 64 MiB stops the benchmark, so a truncated read never yields a
    // fast figure.
    if (n != kPackageBytes) {
      std::fprintf(stderr, "plain read got %zu bytes\n", n);
      return 1;
    }
    tolvar::PackageTrailer trailer;
    t0 = std::chrono::steady_clock::now();
    int result = tolvar::ReadFirmwarePackage(path.c_str(), &trailer);
    bestPackage = std::min(bestPackage, Seconds(t0));
    if (result != 1) {
      std::fprintf(stderr, "ReadFirmwarePackage gave %d\n", result);
      return 1;
    }
  }

  // Times the CRC alone over 64 MiB held in memory; the volatile store keeps the result, and so
  // the call, from being dropped.
  std::vector<uint8_t> data(kPackageBytes, 0x5A);
  auto t0 = std::chrono::steady_clock::now();
  volatile uint32_t sink = tolvar::Crc32(data.data(), data.size());
  (void)sink;
  const double crcSeconds = Seconds(t0);

  const double mib = static_cast<double>(kPackageBytes) / kMiB;
  std::printf("package size               %.0f MiB (best of %d rounds)\n", mib, kRounds);
  std::printf("ReadFirmwarePackage        %8.0f MiB/s\n", mib / bestPackage);
  std::printf("plain 4096-byte read loop  %8.0f MiB/s\n", mib / bestRead);
  // Above 1 means reading the package takes longer than the plain loop over the same bytes.
  std::printf("ratio (package / plain)    %8.2fx  (goal: under 3x)\n", bestPackage / bestRead);
  std::printf("Crc32 alone, in memory     %8.0f MiB/s\n", mib / crcSeconds);

  tolvar::RemoveTempRoot();
  return 0;
}
