/*
 * Exercises the firmware package reader: a file whose last 588 bytes begin with "kVEX" is a
 * package, its blocks are written under TempRoot() as kVEX/kVex_<first four letters of the entry
 * name>.bin, and the caller's PackageTrailer is filled. The results checked are 1 for an intact
 * package, 0 for a plain binary or a block file that could not be written, -1 for a file that
 * cannot be opened or is 2 GiB or larger, and -2 for a CRC mismatch or blocks that do not fit.
 * PackageWriter builds every input; DescribePackage and RemoveExtractedFiles are checked on the
 * trailers read back.
 */
#include "package/package.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/temp_folder.h"
#include "support/package_writer.h"
#include "support/temp_files.h"

namespace tolvar {
namespace {

using test::LoadFileBytes;
using test::PackageWriter;
using test::PatternBytes;

// Stops at the first NUL or at the field's width, whichever comes first, so a field filled to its
// end still gives a bounded string.
std::string Text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }
std::string Name(const PackageEntry& e) { return Text(e.name, sizeof e.name); }

// Lets tests compare the trailer byte for byte with the file's last 588 bytes, reserved bytes
// included.
const uint8_t* Raw(const PackageTrailer& t) { return reinterpret_cast<const uint8_t*>(&t); }

// A byte-wise check also catches reserved bytes and padding that a field-by-field comparison would
// skip.
bool IsAllZero(const PackageTrailer& t) {
  for (size_t i = 0; i < sizeof t; ++i)
    if (Raw(t)[i] != 0) return false;
  return true;
}

// A trailer filled with junk, so that tests see it is always rewritten.
PackageTrailer JunkTrailer() {
  PackageTrailer t;
  // With 0xAB in every byte, any field the reader leaves unwritten shows up as a mismatch.
  std::memset(&t, 0xAB, sizeof t);
  return t;
}

class PackageRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from an empty temp root, so ExtractedNames sees only files made by this
    // test's own reads.
    RemoveTempRoot();
    root_ = TempRoot();
    ASSERT_FALSE(root_.empty());
    ASSERT_FALSE(scratch_.path().empty());
  }
  void TearDown() override { RemoveTempRoot(); }

  std::string Save(const std::vector<uint8_t>& bytes, const std::string& name = "fw.bin") {
    std::string path = scratch_.File(name);
    EXPECT_TRUE(test::SaveFileBytes(path, bytes));
    return path;
  }
  int Read(const std::vector<uint8_t>& bytes) {
    // Fresh junk before every read, so assertions see what this read wrote and not an earlier
    // read's trailer.
    trailer_ = JunkTrailer();
    return ReadFirmwarePackage(Save(bytes).c_str(), &trailer_);
  }
  std::optional<std::vector<uint8_t>> Extracted(const std::string& tag) const {
    // Files are named by the tag alone, so an entry named "appl-main" lands in kVex_appl.bin; the
    // result is empty when no such file exists.
    return LoadFileBytes(root_ + "kVEX/kVex_" + tag + ".bin");
  }
  std::set<std::string> ExtractedNames() const {
    std::set<std::string> names;
    std::error_code ec;
    // With the error_code overload a missing kVEX folder yields no entries instead of throwing, so
    // an empty set means nothing was extracted.
    for (const auto& e : std::filesystem::directory_iterator(root_ + "kVEX", ec))
      names.insert(e.path().filename().string());
    return names;
  }

  test::ScratchFolder scratch_;
  std::string root_;
  PackageTrailer trailer_{};
};

TEST_F(PackageRead, ValidPackageExtractsEveryBlockExactly) {
  // Sizes around the 4096-byte chunk and the gathered writes: many chunks,
  // exactly one chunk, one byte.
  const auto kern = PatternBytes(150'001, 1), appl = PatternBytes(4096, 2), flah = PatternBytes(1, 3);
  PackageWriter w;
  // The flah block carries flash argument 0x12345, which must come back unchanged in entry 2.
  w.Block("kern", kern).Block("appl-main", appl).Block("flah", flah, 0x12345)
      .Engine("KD6415 r2").Version("3.06.044").Release("2024-05-01").Especial("none")
      .Product("KD6415,KH47");
  const auto bytes = w.Build();

  ASSERT_EQ(Read(bytes), 1);
  EXPECT_EQ(Extracted("kern"), kern);
  EXPECT_EQ(Extracted("appl"), appl);
  EXPECT_EQ(Extracted("flah"), flah);
  EXPECT_EQ(ExtractedNames(), (std::set<std::string>{"kVex_kern.bin", "kVex_appl.bin", "kVex_flah.bin"}));

  // The trailer is the file's last 588 bytes with the CRC field zeroed.
  std::vector<uint8_t> expected(bytes.end() - 588, bytes.end());
  // Offset 8 holds the 4-byte stored CRC, which a successful read returns as zero.
  std::memset(expected.data() + 8, 0, 4);
  EXPECT_EQ(std::memcmp(Raw(trailer_), expected.data(), 588), 0);
  EXPECT_EQ(trailer_.crc, 0u);
  EXPECT_EQ(Text(trailer_.engine, 32), "KD6415 r2");
  EXPECT_EQ(Text(trailer_.version, 24), "3.06.044");
  EXPECT_EQ(Name(trailer_.entries[1]), "appl-main");
  // On success entry 0 keeps its own block size; the failing results below put the file length
  // there instead.
  EXPECT_EQ(trailer_.entries[0].size, 150'001);
  EXPECT_EQ(trailer_.entries[2].flashArgument, 0x12345);
  // Only three blocks were written, so the fourth slot reads as size 0.
  EXPECT_EQ(trailer_.entries[3].size, 0);
}

TEST_F(PackageRead, SmallOrUnmarkedFilesArePlainBinaries) {
  std::vector<uint8_t> marked588(588, 0x11);
  // 588 bytes that begin with the magic are still plain: a package needs at least one byte before
  // its trailer.
  std::memcpy(marked588.data(), "kVEX", 4);
  std::vector<uint8_t> unmarked = PackageWriter().Block("kern", PatternBytes(100, 4)).Build();
  // The magic is read at size minus 588, the trailer's first byte, so one changed byte there makes
  // the file plain.
  unmarked[unmarked.size() - 588] = 'x';  // "xVEX"
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"588 bytes starting with the magic", marked588},
      {"589 bytes without magic", std::vector<uint8_t>(589, 0)},
      {"package with a damaged magic", unmarked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Read(c.bytes), 0);
    PackageTrailer expected{};
    // A plain binary's trailer is all zero except entry 0's size, which holds the file length, for
    // example 589 for the case without magic.
    expected.entries[0].size = static_cast<int32_t>(c.bytes.size());
    EXPECT_EQ(std::memcmp(&trailer_, &expected, sizeof expected), 0);
    EXPECT_TRUE(ExtractedNames().empty());
  }
}

TEST_F(PackageRead, SmallestPackageStartsItsBlockAtOffsetZero) {
  const auto bytes = PackageWriter().Block("kern", {0x5A}).Build();
  // One data byte plus the 588-byte trailer makes 589 bytes, the smallest package; its only block
  // starts at file offset 0.
  ASSERT_EQ(bytes.size(), 589u);
  ASSERT_EQ(Read(bytes), 1);
  EXPECT_EQ(Extracted("kern"), std::vector<uint8_t>{0x5A});
}

TEST_F(PackageRead, UnopenableFilesGiveMinusOneAndAZeroTrailer) {
  const std::string fifo = scratch_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A missing file, a folder and a FIFO with no writer each must give -1 and leave the junk
  // trailer wiped to zero.
  for (const std::string& path : {scratch_.File("missing.bin"), scratch_.path(), fifo}) {
    SCOPED_TRACE(path);
    trailer_ = JunkTrailer();
    EXPECT_EQ(ReadFirmwarePackage(path.c_str(), &trailer_), -1);  // a FIFO must not block
    EXPECT_TRUE(IsAllZero(trailer_));
  }
  trailer_ = JunkTrailer();
  // A null path gets the same result and zeroed trailer as a file that cannot be opened.
  EXPECT_EQ(ReadFirmwarePackage(nullptr, &trailer_), -1);
  EXPECT_TRUE(IsAllZero(trailer_));
}

// Lengths do not fit the trailer's 32-bit sizes; 4 GiB + 600 would even look
// like a 600-byte file when cut to 32 bits.
TEST_F(PackageRead, FilesOf2GiBOrMoreAreRefused) {
  // 0x80000000 is 2 GiB, the first length an int32 cannot hold; 0x100000258 is 4 GiB plus 600,
  // whose low 32 bits are 0x258, that is 600.
  for (off_t length : {off_t{0x80000000LL}, off_t{0x100000258LL}}) {
    const std::string path = scratch_.File("huge.bin");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, length), 0);  // sparse: costs no disk space
    // The magic sits where a real trailer would start, so only the length check can turn the file
    // away.
    ASSERT_EQ(pwrite(fd, "kVEX", 4, length - 588), 4);
    close(fd);
    trailer_ = JunkTrailer();
    EXPECT_EQ(ReadFirmwarePackage(path.c_str(), &trailer_), -1) << length;
    EXPECT_TRUE(IsAllZero(trailer_));
    EXPECT_TRUE(ExtractedNames().empty());
  }
}

TEST_F(PackageRead, AnyCoveredByteChangedGivesMinusTwo) {
  const auto kern = PatternBytes(3000, 5), boot = PatternBytes(700, 6);
  PackageWriter w;
  w.Block("kern", kern).Block("boot", boot).Gap(PatternBytes(50, 7))
      .Engine("KH47").Version("1.0").Product("KH47");
  const auto good = w.Build();
  // Blocks are stored back to back from offset 0, so offset 3699 is the last byte of boot (3000 +
  // 700 - 1); the listed trailer offsets show that reserved bytes and the stored CRC are covered
  // too.
  const size_t t = test::TrailerOffset(good);
  struct Case {
    const char* what;
    size_t offset;
  } cases[] = {
      {"first byte of the first block", 0},
      {"last byte of the second block", 3699},
      {"reserved bytes after the magic", t + 5},
      {"stored CRC", t + 9},
      {"reserved bytes after the CRC", t + 15},
      {"engine text", t + 20},
      {"product text past its NUL", t + 200},
      {"reserved bytes of an entry", t + 220 + 76 + 50},
      {"reserved bytes at the end", t + 587},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = good;
    test::CorruptByte(bytes, c.offset);
    ASSERT_EQ(Read(bytes), -2);
    // Trailer as read with CRC zeroed, entry 0's size replaced, no exchange.
    std::vector<uint8_t> expected(bytes.end() - 588, bytes.end());
    std::memset(expected.data() + 8, 0, 4);
    const int32_t length = static_cast<int32_t>(bytes.size());
    // Entry 0's size field sits at trailer offset 224; after a -2 it holds the whole file's
    // length.
    std::memcpy(expected.data() + 224, &length, 4);
    EXPECT_EQ(std::memcmp(Raw(trailer_), expected.data(), 588), 0);
    // The boot block stays in slot 1, so no exchange into slot 0 happens on a CRC failure.
    EXPECT_EQ(Name(trailer_.entries[1]), "boot");
    // The block files are written anyway.
    EXPECT_EQ(Extracted("kern")->size(), 3000u);
    EXPECT_EQ(Extracted("boot")->size(), 700u);
  }
  // Bytes between the last block and the trailer are not covered.
  auto gapChanged = good;
  // The gap begins at 3700 (3000 + 700), so offset 3710 lies in the 50-byte gap, which the CRC
  // leaves out.
  test::CorruptByte(gapChanged, 3700 + 10);
  EXPECT_EQ(Read(gapChanged), 1);
}

// The boot entry swaps places with whatever sits in slot 0; with two boot entries the later one
// (slot 2) moves to slot 0 and boot0 takes slot 2, as the last case shows.
TEST_F(PackageRead, BootEntryIsExchangedIntoSlotZero) {
  struct Case {
    std::vector<std::string> stored;
    std::vector<std::string> delivered;  // names, each carrying its stored slot
  } cases[] = {
      {{"kern0", "appl1", "boot2"}, {"boot2", "appl1", "kern0"}},
      {{"boot0", "kern1", "appl2"}, {"boot0", "kern1", "appl2"}},
      {{"kern0", "boot1"}, {"boot1", "kern0"}},
      {{"boot0", "kern1", "boot2", "flah3"}, {"boot2", "kern1", "boot0", "flah3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored[c.stored.size() - 1]);
    PackageWriter w;
    for (size_t i = 0; i < c.stored.size(); ++i) {
      // Block i gets size 10 + i and flash argument i, so each delivered entry can be traced to
      // the slot it was stored in.
      w.Block(c.stored[i], PatternBytes(10 + i, static_cast<uint32_t>(i)), static_cast<int32_t>(i));
      // Reserved bytes travel with their entry.
      w.TrailerBytes(220 + 76 * i, {static_cast<uint8_t>(0xE0 + i)});
    }
    ASSERT_EQ(Read(w.Build()), 1);
    for (size_t i = 0; i < c.delivered.size(); ++i) {
      const PackageEntry& e = trailer_.entries[i];
      // The name's last digit is its stored slot: "boot2" must arrive with size 12, argument 2 and
      // reserved byte 0xE2.
      const int from = c.delivered[i].back() - '0';
      EXPECT_EQ(Name(e), c.delivered[i]);
      EXPECT_EQ(e.size, 10 + from);
      EXPECT_EQ(e.flashArgument, from);
      EXPECT_EQ(e.reserved0[0], 0xE0 + from);
    }
  }
  // With two boot blocks the one file holds the later block.
  EXPECT_EQ(Extracted("boot"), PatternBytes(12, 2));
}

TEST_F(PackageRead, NoBlocksMeansTheCrcCoversTheTrailerAlone) {
  PackageWriter w;
  w.Gap(PatternBytes(40, 8)).Engine("KD5310");
  // A package holding only a gap and a trailer still reads as 1, with no files and entry 0's size
  // left at 0.
  ASSERT_EQ(Read(w.Build()), 1);
  EXPECT_EQ(trailer_.entries[0].size, 0);
  EXPECT_TRUE(ExtractedNames().empty());
}

TEST_F(PackageRead, NegativeSizeGivesAnEmptyFileAndConsumesNothing) {
  const auto appl = PatternBytes(300, 9);
  PackageWriter w;
  // kern declares -5 and carries no bytes; appl must still be read from offset 0, so a negative
  // size takes no bytes.
  w.BlockWithSize("kern", {}, -5).Block("appl", appl);
  ASSERT_EQ(Read(w.Build()), 1);
  EXPECT_EQ(Extracted("kern"), std::vector<uint8_t>{});
  EXPECT_EQ(Extracted("appl"), appl);
}

TEST_F(PackageRead, SecondPackageReplacesOnlyItsOwnFiles) {
  ASSERT_EQ(Read(PackageWriter().Block("kern", PatternBytes(900, 10)).Block("appl", PatternBytes(800, 11)).Build()), 1);
  // The temp root is not cleared between reads, so kern is overwritten, boot is added and appl
  // from the first package remains.
  ASSERT_EQ(Read(PackageWriter().Block("kern", PatternBytes(20, 12)).Block("boot", PatternBytes(30, 13)).Build()), 1);
  EXPECT_EQ(Extracted("kern"), PatternBytes(20, 12));
  EXPECT_EQ(Extracted("boot"), PatternBytes(30, 13));
  EXPECT_EQ(Extracted("appl"), PatternBytes(800, 11));  // the first package's
}

// Declared sizes past the trailer: the copy ends at the trailer, never reads
// it as block data, never waits, and the package is refused.
TEST_F(PackageRead, BlocksDeclaredPastTheTrailerAreDamage) {
  const auto kern = PatternBytes(1000, 14), appl = PatternBytes(500, 15);
  struct Case {
    const char* what;
    int32_t kernSize, applSize;
    size_t kernKept, applKept;
  } cases[] = {
      {"first block too long", 1501, 500, 1500, 0},
      {"second block too long", 1000, 501, 1000, 500},
      {"second block huge", 1000, INT32_MAX, 1000, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an empty root, because a kVex_appl.bin left by an earlier case would hide
    // whether this case wrote one.
    RemoveTempRoot();
    root_ = TempRoot();
    PackageWriter w;
    // The block area is 1500 bytes (1000 + 500): a kern of 1501 takes all 1500 and leaves appl no
    // file, while appl of 501 or INT32_MAX after a 1000-byte kern is cut to its 500 bytes.
    w.BlockWithSize("kern", kern, c.kernSize).BlockWithSize("appl", appl, c.applSize);
    const auto bytes = w.Build();
    ASSERT_EQ(Read(bytes), -2);
    EXPECT_EQ(trailer_.entries[0].size, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(trailer_.crc, 0u);
    // Everything before the 588-byte trailer; kern's file must equal its first kernKept bytes.
    std::vector<uint8_t> blockArea(bytes.begin(), bytes.end() - 588);
    EXPECT_EQ(Extracted("kern"), std::vector<uint8_t>(blockArea.begin(), blockArea.begin() + static_cast<long>(c.kernKept)));
    if (c.applKept > 0) EXPECT_EQ(Extracted("appl"), appl);
    else EXPECT_FALSE(Extracted("appl").has_value());
  }
}

// A block of unknown kind is consumed (later blocks still line up) but gets
// no file and overwrites none; the package is refused.
TEST_F(PackageRead, UnknownTagIsConsumedWithoutAFileAndRefused) {
  const auto kern = PatternBytes(100, 16), other = PatternBytes(5000, 17), appl = PatternBytes(70, 18);
  PackageWriter w;
  // "Kern" differs from "kern" only in case and gets no file; its 5000 bytes are skipped, so appl
  // is read from offset 5100.
  w.Block("kern", kern).Block("Kern", other).Block("appl", appl);
  const auto bytes = w.Build();
  ASSERT_EQ(Read(bytes), -2);
  EXPECT_EQ(Extracted("kern"), kern);
  EXPECT_EQ(Extracted("appl"), appl);
  EXPECT_EQ(ExtractedNames(), (std::set<std::string>{"kVex_kern.bin", "kVex_appl.bin"}));
  EXPECT_EQ(trailer_.entries[0].size, static_cast<int32_t>(bytes.size()));
}

TEST_F(PackageRead, BlockFileThatCannotBeCreatedGivesZeroAndTheTrailerAsRead) {
  // A folder in the place of the appl file makes its creation fail.
  ASSERT_EQ(mkdir((root_ + "kVEX").c_str(), 0700), 0);
  // A folder at the appl file's path makes that block fail after kern and boot have been written.
  ASSERT_EQ(mkdir((root_ + "kVEX/kVex_appl.bin").c_str(), 0700), 0);
  PackageWriter w;
  w.Block("kern", PatternBytes(10, 19)).Block("boot", PatternBytes(20, 20)).Block("appl", PatternBytes(30, 21));
  const auto bytes = w.Build();
  ASSERT_EQ(Read(bytes), 0);
  // On 0 the trailer comes back exactly as stored: the CRC is not zeroed and boot is not moved to
  // slot 0.
  EXPECT_EQ(std::memcmp(Raw(trailer_), bytes.data() + bytes.size() - 588, 588), 0);  // CRC kept, no exchange
  EXPECT_EQ(Extracted("kern"), PatternBytes(10, 19));
  EXPECT_EQ(Extracted("boot"), PatternBytes(20, 20));
}

// A block file that cannot be written in full (here: file size limit) must
// not pass as extracted, though the CRC of what was read matches.
TEST_F(PackageRead, ShortWrittenBlockFileGivesZero) {
  const auto bytes = PackageWriter().Block("kern", PatternBytes(20'000, 22)).Build();
  const std::string path = Save(bytes);
  // The size limit is set in a child so it never touches the test process; the result returns
  // through the exit status, offset by 10 so -2 to 1 become 8 to 11.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored a write past the limit fails instead of killing the child; 8192 bytes
    // is well below the 20,000-byte block.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {8192, 8192};
    setrlimit(RLIMIT_FSIZE, &limit);
    PackageTrailer t{};
    // _exit leaves the child without running the parent's exit handlers or flushing its copied
    // buffers.
    _exit(ReadFirmwarePackage(path.c_str(), &t) + 10);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) - 10, 0);
}

TEST(DescribePackage, TextsAreExact) {
  PackageTrailer t{};
  std::strcpy(t.version, "3.06.044");
  std::strcpy(t.release, "2024-05-01");
  std::strcpy(t.engine, "KD6415 r2");
  std::strcpy(t.product, "KD6415,KH47");
  std::strcpy(t.especial, "none");
  t.entries[0] = {{}, 1234, "boot", 0, {}};
  t.entries[1] = {{}, -7, "appl-x", 0, {}};
  // Summary lines are joined by CRLF with no trailing separator; detail adds the product, especial
  // and the file list.
  std::string summary = "S:", detail = "D:";  // appended to, not replaced
  DescribePackage(t, summary, detail);
  EXPECT_EQ(summary, "S:Version: 3.06.044\r\nRelease: 2024-05-01\r\nEngine: KD6415 r2");
  // A negative size is printed as it is, sign included.
  EXPECT_EQ(detail,
            "D:Product:\r\n  KD6415,KH47\r\nEspecial: none\r\nFileList:"
            "\r\n  0 -- Name:boot (1234Bytes)\r\n  1 -- Name:appl-x (-7Bytes)");
}

TEST(DescribePackage, ListsEntryZeroAlwaysAndAtMostFour) {
  PackageTrailer t{};
  std::string summary, detail;
  DescribePackage(t, summary, detail);
  // An all-zero trailer still gives every label with empty texts, and entry 0 is listed even at
  // size 0.
  EXPECT_EQ(summary, "Version: \r\nRelease: \r\nEngine: ");
  EXPECT_EQ(detail, "Product:\r\n  \r\nEspecial: \r\nFileList:\r\n  0 -- Name: (0Bytes)");

  // Sizes 1 to 4 fill all four entries; the list shows indices 0 to 3 and nothing more.
  for (int i = 0; i < 4; ++i) t.entries[i].size = i + 1;
  detail.clear();
  DescribePackage(t, summary, detail);
  EXPECT_NE(detail.find("\r\n  3 -- Name: (4Bytes)"), std::string::npos);
  EXPECT_EQ(detail.find("4 --"), std::string::npos);
}

// A hostile file may fill a text field to its end without a NUL: only the
// field itself is shown.
TEST(DescribePackage, FieldsWithoutNulStayInsideTheirField) {
  PackageTrailer t;
  // Every byte is 'x' first, so any read past a field would show up as extra 'x' characters.
  std::memset(&t, 'x', sizeof t);
  std::memset(t.version, 'V', sizeof t.version);
  std::memset(t.entries[0].name, 'N', sizeof t.entries[0].name);
  t.entries[0].size = 1;
  // Entry 1's zero size ends the list after entry 0.
  t.entries[1].size = 0;
  std::string summary, detail;
  DescribePackage(t, summary, detail);
  // 9 characters of "Version: ", the 24-byte field, then 2 for CRLF.
  EXPECT_EQ(summary.substr(0, 9 + 24 + 2), "Version: " + std::string(24, 'V') + "\r\n");
  EXPECT_NE(detail.find("Name:" + std::string(32, 'N') + " (1Bytes)"), std::string::npos);
  // Compared with the empty layout, only 104 'x' of product, 24 'x' of especial and 32 'N' of the
  // name are added; any byte read past a field would change the length.
  EXPECT_EQ(detail.size(), std::string("Product:\r\n  \r\nEspecial: \r\nFileList:\r\n  0 -- Name: (1Bytes)").size() + 104 + 24 + 32);
}

TEST_F(PackageRead, RemoveExtractedFilesDeletesTheFilesAndTheFolder) {
  PackageWriter w;
  w.Block("kern", PatternBytes(10, 23)).Block("appl", PatternBytes(10, 24));
  ASSERT_EQ(Read(w.Build()), 1);
  ASSERT_TRUE(test::SaveFileBytes(root_ + "kVEX/file.txt", {1, 2}));
  // file.txt goes along with the block files, so the folder ends up empty and is removed.
  RemoveExtractedFiles(root_, trailer_);
  EXPECT_FALSE(std::filesystem::exists(root_ + "kVEX"));

  // A file no trailer names keeps the folder in place.
  ASSERT_EQ(Read(w.Build()), 1);
  ASSERT_TRUE(test::SaveFileBytes(root_ + "kVEX/other.bin", {3}));
  RemoveExtractedFiles(root_, trailer_);
  // other.bin survives and keeps the folder, while the kern and appl files are deleted.
  EXPECT_EQ(ExtractedNames(), std::set<std::string>{"other.bin"});
}

}  // namespace
}  // namespace tolvar
