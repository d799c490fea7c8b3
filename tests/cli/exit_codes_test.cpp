// One table of exit codes: --help, the README and the man page each name
// every code the program can end with, and no other.
#include "job/exit_codes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "cli/help.h"
#include "support/temp_files.h"

namespace tolvar {
namespace {

std::set<int> TableCodes() {
  std::set<int> codes;
  for (const ExitCodeRow& row : ExitCodeTable()) codes.insert(row.code);
  return codes;
}

// The codes a document's exit-code table names: the first number of each
// table line (or man page entry) between `from` and the next heading.
std::set<int> CodesIn(const std::string& text, const std::string& from, const std::string& rowStart,
                      const std::string& end) {
  std::set<int> codes;
  const size_t begin = text.find(from);
  if (begin == std::string::npos) return codes;
  const size_t stop = text.find(end, begin + from.size());
  size_t at = text.find('\n', begin);
  while (at != std::string::npos && at < stop) {
    const size_t next = text.find('\n', at + 1);
    const std::string line = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (line.compare(0, rowStart.size(), rowStart) == 0) {
      const std::string rest = line.substr(rowStart.size());
      size_t digits = rest.find_first_not_of(' ');
      if (digits != std::string::npos && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
        codes.insert(std::atoi(rest.c_str() + digits));
      }
    }
    at = next;
  }
  return codes;
}

TEST(ExitCodes, EveryDocumentNamesTheSameCodes) {
  const std::set<int> codes = TableCodes();
  EXPECT_EQ(codes.size(), ExitCodeTable().size()) << "a code twice";
  for (int required : {0, 2, 101, 102, 103, 104, 105, 106, 107, 108, 210, 211, 220, 221, 300}) {
    EXPECT_TRUE(codes.count(required)) << required;
  }

  test::ScratchFolder folder;
  std::FILE* out = std::fopen(folder.File("help").c_str(), "w");
  ASSERT_NE(out, nullptr);
  PrintHelp(out);
  std::fclose(out);
  EXPECT_EQ(CodesIn(test::LoadFileText(folder.File("help")), "Exit codes:", "  ", "\n\n"), codes);

  const std::string readme = test::LoadFileText(std::string(TOLVAR_SOURCE_DIR) + "/README.md");
  EXPECT_EQ(CodesIn(readme, "### Exit codes", "| ", "\n#"), codes);
  const std::string man = test::LoadFileText(std::string(TOLVAR_SOURCE_DIR) + "/data/linux/ZRVuzaradUZ.1");
  EXPECT_EQ(CodesIn(man, ".SH EXIT STATUS", ".B ", "\n.SH"), codes);
}

TEST(ExitCodes, OutcomeWords) {
  EXPECT_EQ(OutcomeOf(300), "upgraded");
  EXPECT_EQ(OutcomeOf(105), "current");
  EXPECT_EQ(OutcomeOf(12345), "failed");
}

}  // namespace
}  // namespace tolvar
