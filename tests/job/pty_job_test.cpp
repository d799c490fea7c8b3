// Whole jobs in real time over real pseudo-terminals: the worker, the
// protocols and the termios channel against the virtual scanner behind a pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "job/upgrade_job.h"
#include "job/upgrade_worker.h"
#include "package/package.h"
#include "protocols/command_packet.h"
#include "protocols/dictate_frame.h"
#include "sim/adapters/pty_adapter.h"
#include "sim/stand_in_loaders.h"
#include "sim/virtual_scanner.h"
#include "support/bytes.h"
#include "support/package_writer.h"
#include "support/temp_files.h"
#include "window/headless_window.h"

namespace tolvar {
namespace {

using sim::LoaderKind;
using test::PatternBytes;

// The job's port setting and the adapter's options both use this number, so the job reaches the
// pty only while the two agree.
constexpr int kCom = 12;

class PtyJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job.window = &window;
    job.settings.port = kCom;
    job.settings.baudRate = 115200;
  }

  // A virtual scanner that sits in its boot loader, behind COM kCom on a
  // pseudo-terminal.
  void StartInLoader(sim::ScannerConfig cfg) {
    cfg.startInLoader = true;
    scanner = std::make_unique<sim::VirtualScanner>(cfg);
    // The adapter keeps a reference to the scanner, which is why the scanner is built first and
    // owned by the fixture.
    device = std::make_unique<sim::PtyAdapter>(*scanner, sim::PtyOptions{kCom, "", mapFile, "", "sim0", ""});
    std::string error;
    // A failed ASSERT here only returns from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(device->Start(&error)) << error;
  }

  // Polls the worker's exit code every 5 ms on the real steady clock until it reads kWorkerDone;
  // it returns false once the deadline passes, and in that case the job is left running.
  bool RunJob(int seconds) {
    StartUpgrade(job);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (WorkerExitCode(job) != kWorkerDone) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Members start in declaration order: the folder exists before mapFile names a file in it, and
  // the environment variable points at that file before any test starts the adapter.
  test::ProgramFolder folder;
  std::string mapFile = folder.File("serialcomm");
  test::ScopedEnvVar mapEnv{"TOLVAR_SERIALCOMM", mapFile};
  HeadlessWindow window;
  UpgradeJob job;
  std::unique_ptr<sim::VirtualScanner> scanner;
  // Declared after the scanner, so it is destroyed first and never outlives the scanner it refers
  // to.
  std::unique_ptr<sim::PtyAdapter> device;
};

TEST_F(PtyJobTest, ClassicUpgradeOfAPlainBinary) {
  sim::ScannerConfig cfg;
  cfg.loader = LoaderKind::Classic;
  cfg.classic.eraseMs = 300;
  cfg.classic.programMs = 200;
  ASSERT_NO_FATAL_FAILURE(StartInLoader(cfg));
  ASSERT_TRUE(sim::WriteStandInLoaders(folder.path()));

  auto file = PatternBytes(4000, 21);
  std::string path = folder.File("plain.bin");
  ASSERT_TRUE(test::SaveFileBytes(path, file));
  std::strcpy(job.settings.firmwareFile, path.c_str());
  // No package is read for a plain binary, so the single block's length is set directly in the
  // first trailer entry.
  job.trailer.entries[0].size = static_cast<int32_t>(file.size());
  job.blockCount = 1;
  job.loaderFamily = LoaderFamily::ClassicKD5310;

  ASSERT_TRUE(RunJob(60));
  EXPECT_EQ(job.result.load(), Success);
  auto blocks = scanner->Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  // The stored block may be longer than the file, so only its first file.size() bytes are
  // compared.
  ASSERT_GE(blocks[0].data.size(), file.size());
  EXPECT_TRUE(std::equal(file.begin(), file.end(), blocks[0].data.begin()));
  ASSERT_EQ(scanner->ProxyLoaders().size(), 1u);
  EXPECT_EQ(scanner->ProxyLoaders()[0], sim::StandInLoader("RomSST16.bin"));
  std::string log = test::LoadFileText(folder.File("UpgradeLog.log"));
  EXPECT_NE(log.find("Big Frame....."), std::string::npos);
  EXPECT_NE(log.find("\r\r\n=== DOWNLOAD FINISHED(SUCCESSFUL)! ===\r\r\n"), std::string::npos);
  EXPECT_NE(log.find("===== End: "), std::string::npos);
}

TEST_F(PtyJobTest, FourBlockPackageToTextCommandLoaderOverARealComPort) {
  sim::ScannerConfig cfg;
  cfg.loader = LoaderKind::Command;
  cfg.expectedBlocks = 4;
  cfg.command.finalWaitMs = 300;
  ASSERT_NO_FATAL_FAILURE(StartInLoader(cfg));

  // Each block gets its own seed, so a block stored in the wrong place cannot match.
  auto kern = PatternBytes(3000, 22), boot = PatternBytes(1100, 23), appl = PatternBytes(2500, 24),
       flah = PatternBytes(1024, 25);
  std::string path = folder.File("package.bin");
  ASSERT_TRUE(test::PackageWriter()
                  .Block("kern", kern)
                  .Block("boot", boot)
                  .Block("appl", appl)
                  .Block("flah", flah, 5)
                  .Engine("KD6415")
                  .WriteTo(path));
  std::strcpy(job.settings.firmwareFile, path.c_str());
  job.packageResult = ReadFirmwarePackage(path.c_str(), &job.trailer);
  // A return value of 1 is the success case here; anything else leaves the trailer unusable for
  // the job.
  ASSERT_EQ(job.packageResult, 1);
  job.blockCount = 4;
  job.loaderFamily = LoaderFamily::TextCommand;
  job.bulkToSerial = 0;

  ASSERT_TRUE(RunJob(120));
  EXPECT_EQ(job.result.load(), Success);

  // Boot first (it changed places with kern), the rest in the package's order,
  // each trimmed to its announced length.
  auto blocks = scanner->Blocks();
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].data, boot);
  EXPECT_EQ(blocks[0].fileType, "boot");
  EXPECT_EQ(blocks[1].data, kern);
  EXPECT_EQ(blocks[1].fileType, "kern");
  EXPECT_EQ(blocks[2].data, appl);
  EXPECT_EQ(blocks[3].data, flah);
  EXPECT_EQ(blocks[3].fileType, "flah:5\r\n");
  // All four blocks, including the 1024-byte flah block, arrive in frames of 1024 bytes.
  for (auto& b : blocks) EXPECT_EQ(b.frameSize, 1024);

  // On the wire: the speed change on every block (a real COM port), "@Exit"
  // and the reboot after the boot block, "@NextDown" after each block but the
  // last, "@Exit" at the end.
  std::vector<uint8_t> wire = device->Written();
  // With 4 blocks there are 4 speed changes and 3 "@NextDown" packets (none after the last block);
  // the 2 "@Exit" packets come after the boot block and at the end.
  EXPECT_EQ(test::CountBytes(wire, CommandPacket("#COMM:115200,8,0,1")), 4u);
  EXPECT_EQ(test::CountBytes(wire, CommandPacket("@NextDown")), 3u);
  EXPECT_EQ(test::CountBytes(wire, CommandPacket("@Exit")), 2u);
  EXPECT_EQ(test::CountBytes(wire, DictateFrame("~upDate~")), 1u);
  std::vector<uint8_t> exitPacket = CommandPacket("@Exit");
  // Comparing from the reverse iterators checks that the written bytes end with the "@Exit"
  // packet.
  EXPECT_TRUE(std::equal(exitPacket.rbegin(), exitPacket.rend(), wire.rbegin()));
}

}  // namespace
}  // namespace tolvar
