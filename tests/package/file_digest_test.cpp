// A file's SHA-256 against the system's sha256sum and known vectors.
#include "package/file_digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_files.h"

namespace tolvar {
namespace {

// sha256sum's digest of the file (the hex before the first space), "" when it did not run.
std::string SystemSha256(const std::string& path) {
  std::string command = "sha256sum '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[256] = {};
  std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
  const bool ok = pclose(pipe) == 0;
  return ok ? out.substr(0, out.find(' ')) : std::string();
}

TEST(FileDigest, AgreesWithSha256sumAndKnownVectors) {
  test::ScratchFolder folder;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* known;  // nullptr: only sha256sum's word
  };
  std::vector<uint8_t> big(200 * 1024 + 3);  // crosses the read buffer's size
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const Case cases[] = {
      {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", {'a', 'b', 'c'}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"big", big, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.File(c.name);
    ASSERT_TRUE(test::SaveFileBytes(path, c.bytes));
    const std::string ours = Sha256Hex(path);
    const std::string system = SystemSha256(path);
    ASSERT_EQ(system.size(), 64u) << "sha256sum did not run";
    EXPECT_EQ(ours, system);
    if (c.known) {
      EXPECT_EQ(ours, c.known);
    }
  }
}

TEST(FileDigest, NothingForAFileThatCannotBeRead) {
  test::ScratchFolder folder;
  EXPECT_EQ(Sha256Hex(folder.File("missing")), "");
  EXPECT_EQ(Sha256Hex(folder.path()), "");  // a folder opens, but does not read
}

}  // namespace
}  // namespace tolvar
