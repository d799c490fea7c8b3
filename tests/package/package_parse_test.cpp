// The package reader on bytes in memory: the same results as the file reader,
// and the blocks handed to a sink instead of files.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "package/package.h"
#include "support/package_writer.h"

namespace tolvar {
namespace {

using test::PackageWriter;
using test::PatternBytes;
using Bytes = std::vector<uint8_t>;

// Keeps every block by file name; refuses the block numbered `refuse`.
class Sink final : public PackageBlockSink {
 public:
  explicit Sink(int refuse = -1) : refuse_(refuse) {}
  bool Begin(const char* file) override {
    if (begun_++ == refuse_) return false;
    current_ = &files[file];
    return true;
  }
  bool Write(const uint8_t* data, size_t count) override {
    current_->insert(current_->end(), data, data + count);
    return true;
  }
  bool End() override { return true; }
  std::map<std::string, Bytes> files;

 private:
  int refuse_;
  int begun_ = 0;
  Bytes* current_ = nullptr;
};

int Parse(const Bytes& file, PackageTrailer& trailer, PackageBlockSink* sink) {
  std::memset(&trailer, 0xAB, sizeof trailer);
  return ParseFirmwarePackage(file.data(), file.size(), &trailer, sink);
}

TEST(PackageParse, BlocksGoToTheSinkUnderTheirFileNames) {
  const Bytes kern = PatternBytes(9000, 1), appl = PatternBytes(100, 2), boot = PatternBytes(4096, 3);
  const Bytes file = PackageWriter().Block("kern", kern).Block("appl", appl).Block("boot", boot).Build();
  PackageTrailer trailer;
  Sink sink;
  ASSERT_EQ(Parse(file, trailer, &sink), 1);
  EXPECT_EQ(sink.files, (std::map<std::string, Bytes>{
                            {"kVEX/kVex_kern.bin", kern}, {"kVEX/kVex_appl.bin", appl}, {"kVEX/kVex_boot.bin", boot}}));
  EXPECT_EQ(std::string(trailer.entries[0].name, 4), "boot");  // as the file reader leaves it
  EXPECT_EQ(trailer.crc, 0u);

  // Without a sink the bytes are only checked.
  EXPECT_EQ(Parse(file, trailer, nullptr), 1);
}

TEST(PackageParse, ResultsForPlainDamagedAndRefusedFiles) {
  const Bytes good = PackageWriter().Block("kern", PatternBytes(50, 4)).Block("appl", PatternBytes(60, 5)).Build();
  PackageTrailer trailer;

  const Bytes plain = PatternBytes(588, 6);
  EXPECT_EQ(Parse(plain, trailer, nullptr), 0);
  EXPECT_EQ(trailer.entries[0].size, 588);
  EXPECT_EQ(ParseFirmwarePackage(nullptr, 0, &trailer, nullptr), 0);
  EXPECT_EQ(trailer.entries[0].size, 0);
  EXPECT_EQ(ParseFirmwarePackage(good.data(), good.size(), nullptr, nullptr), -1);

  Bytes damaged = good;
  test::CorruptByte(damaged, 10);
  EXPECT_EQ(Parse(damaged, trailer, nullptr), -2);
  EXPECT_EQ(trailer.entries[0].size, static_cast<int32_t>(damaged.size()));

  // A block the sink cannot take ends the read with 0 and the trailer as read.
  Sink refusing(1);
  EXPECT_EQ(Parse(good, trailer, &refusing), 0);
  EXPECT_EQ(std::memcmp(&trailer, good.data() + test::TrailerOffset(good), sizeof trailer), 0);
  EXPECT_EQ(refusing.files.size(), 1u);
}

}  // namespace
}  // namespace tolvar
