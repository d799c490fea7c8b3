// The sample packages of `virtual-scanner --make-package` read back as sound
// packages with what was asked for.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "package/package.h"
#include "support/package_writer.h"
#include "support/temp_files.h"

namespace tolvar {
namespace {

// Runs the virtual-scanner tool through the shell with all its output discarded; returns its exit
// code, or -1 when it did not exit normally, for instance when a signal ended it.
int RunTool(const std::string& arguments) {
  std::string command = std::string("'") + TOLVAR_VIRTUAL_SCANNER + "' " + arguments + " >/dev/null 2>&1";
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MakePackage, WritesAPackageTheReaderAccepts) {
  test::ScratchFolder folder;
  std::string path = folder.File("sample.kvx");
  ASSERT_EQ(RunTool("--make-package '" + path + "' --engine KD5342 --version 2.11.005 --blocks kern:100,boot:3000"),
            0);
  // The reader fills the trailer and returns 1 for a package it accepts.
  PackageTrailer trailer{};
  ASSERT_EQ(ReadFirmwarePackage(path.c_str(), &trailer), 1);
  EXPECT_STREQ(trailer.engine, "KD5342");
  EXPECT_STREQ(trailer.version, "2.11.005");
  // The boot block is moved to the front by the reader.
  EXPECT_STREQ(trailer.entries[0].name, "boot");
  EXPECT_EQ(trailer.entries[0].size, 3000);
  EXPECT_STREQ(trailer.entries[1].name, "kern");
  EXPECT_EQ(trailer.entries[1].size, 100);
  // The third entry has size zero, so the reader holds no block beyond the two asked for.
  EXPECT_EQ(trailer.entries[2].size, 0);
}

TEST(MakePackage, RefusesBadBlockLists) {
  test::ScratchFolder folder;
  std::string path = folder.File("bad.kvx");
  // Each of these block lists, like the 40-character engine name below, must make the tool exit
  // with 2.
  for (const char* blocks : {"junk:10", "appl:0", "appl", "appl:1,appl:1,appl:1,appl:1,appl:1"}) {
    EXPECT_EQ(RunTool("--make-package '" + path + "' --blocks " + blocks), 2) << blocks;
  }
  EXPECT_EQ(RunTool("--make-package '" + path + "' --engine " + std::string(40, 'K')), 2);
  // A refused run must leave no file behind at the path.
  EXPECT_FALSE(test::LoadFileBytes(path).has_value());
}

}  // namespace
}  // namespace tolvar
