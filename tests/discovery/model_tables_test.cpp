#include <gtest/gtest.h>

#include <cstring>

#include "discovery/identification.h"
#include "support/process_state.h"

namespace tolvar {
namespace {

struct ModelCase {
  std::string text;
  const char* name;  // what lands in the destination ("" when untouched)
  int result;
};

std::string Padded(const std::string& text, size_t length) {
  std::string out = text;
  out.resize(length, '.');
  return out;
}

TEST(RecognizeModel, Table) {
  const ModelCase cases[] = {
      {"TMS KD6468 unit", "KD6452", 1},
      {"TMS KB8821 unit", "KD6452", 1},
      {"TMS KD6452(oCore) unit", "KD6452(oCore)", 1},
      {"TMS KB6452 V2 unit", "KD6452(oCore)", 1},
      {"TMS KB6452 unit", "KD6452", 1},  // no " V": the KB rule
      {"TMS KD6415 unit", "KD6415", 1},
      {"TMS KB6415 unit", "KD6415", 1},
      {"xxKB6447yy", "KD6447", 1},
      {"xxKD6426yy", "KD6426", 1},
      {"xxKB6439yy", "KD6439", 1},
      {"xxKH47yyyy", "KH47", 1},
      {"xxKD5357yy", "KD5357", 1},
      {"xxKB1234yy", "KD1234", 1},
      {"xxKH610yyy", "KD6403", 1},
      {"xxKH630yyy", "KH630", 1},
      {"KDx KD5310 ", "KD5310", 1},     // "KD" without a digit is passed over
      {"KBKH610 tail", "KD6403", 1},    // so is "KB"; KH610 is found one step later
      {"xxKD6415 KD5310", "KD6415", 1},  // the first position decides
      // Found too near the end: the name is written, the result is 0.
      {"abcdefKH47", "KH47", 0},
      {"abcdeKD5310", "KD5310", 1},  // exactly six characters left
      {"abcdeKD531", "KD531", 0},
      {"abcdeKB123", "KD123", 0},
      {"KH47", "KH47", 0},
      // "2.02.019" and "2.02.015" count only in texts shorter than 30.
      {Padded("V 2.02.019 ", 29), "KD5342", 1},
      {Padded("V 2.02.019 ", 30), "", 0},
      {Padded("V 2.02.015 ", 29), "KD5310", 1},
      {Padded("V 2.02.015 KD6447 ", 30), "KD6447", 1},
      // Nothing: the destination stays.
      {"Tolvar Mobile Scanner", "", 0},
      {"KD6", "", 0},  // no position below len - 3 holds a whole rule
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char destination[32];
    std::memset(destination, 0, sizeof destination);
    EXPECT_EQ(RecognizeModel(destination, c.text.c_str()), c.result);
    EXPECT_STREQ(destination, c.name);
  }
}

TEST(RecognizeModel, WritesAtMostThirteenCharactersAndNoTerminator) {
  char destination[20];
  std::memset(destination, '#', sizeof destination);
  EXPECT_EQ(RecognizeModel(destination, "id KD6452(oCore) board"), 1);
  EXPECT_EQ(std::string(destination, 13), "KD6452(oCore)");
  for (size_t i = 13; i < sizeof destination; ++i) EXPECT_EQ(destination[i], '#') << i;

  std::memset(destination, '#', sizeof destination);
  EXPECT_EQ(RecognizeModel(destination, "nothing here"), 0);
  for (char c : destination) EXPECT_EQ(c, '#');

  EXPECT_EQ(RecognizeModel(nullptr, "KD5310 xx"), 0);
  EXPECT_EQ(RecognizeModel(destination, nullptr), 0);
}

TEST(LoaderFamilyOf, Table) {
  const std::pair<const char*, int> cases[] = {
      {"", 0},          {"KD5310", 0}, {"KD53", 0},  // a prefix of "KD5310" first
      {"KD5342", 1},    {"KD5389", 1}, {"KD537", 1},   {"KD6452", 2}, {"KD6471", 2},
      {"KD6452(oCore)", 3}, {"KD6415", 3}, {"KH47", 3}, {"KD53100", 3},
  };
  for (const auto& [name, family] : cases) {
    SCOPED_TRACE(name);
    char hardwareName[100] = {};
    std::strcpy(hardwareName, name);
    EXPECT_EQ(static_cast<int>(LoaderFamilyOf(hardwareName, sizeof hardwareName)), family);
  }
}

TEST(FindProductIndex, ShippedListNamesNoModel) {
  const std::vector<std::string> shipped = {"Tolvar Mobile Scanner"};
  for (const char* name : {"", "KD5342", "KD5310", "KD6452", "KD6452(oCore)", "KD6415", "KD6447", "KD6426", "KH47",
                           "KD6439", "KD6403", "KH630", "ar Mob"}) {
    SCOPED_TRACE(name);
    // "ar Mob" is what offset 4 of the entry holds: the one name that fits.
    EXPECT_EQ(FindProductIndex(name, shipped), std::string(name) == "ar Mob" ? 0 : -1);
  }
  EXPECT_EQ(FindProductIndex(nullptr, shipped), -1);
  EXPECT_EQ(FindProductIndex("KD6415", {}), -1);
}

TEST(FindProductIndex, ListsThatNameModels) {
  const std::vector<std::string> list = {
      "Tolvar Mobile Scanner", "KD5310 reader", "  KB6415 engine", "xKD6468 module", "KB8821 pad", "ab KH610 gun",
  };
  const std::pair<const char*, int> cases[] = {
      {"KD5310", 1}, {"KD6415", 2}, {"KD6452", 3},  // KD6468 becomes KD6452; so does KB8821 (later)
      {"KH610", 5},  {"KD6403", 5}, {"KD6403xx", 5}, {"KD5342", -1}, {"KD6415(oCore)", 2}, {"KD", -1},
  };
  for (const auto& [name, index] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FindProductIndex(name, list), index);
  }
  // The first entry that fits wins; KB8821 alone also reads as KD6452.
  EXPECT_EQ(FindProductIndex("KD6452", {"KB8821 pad", "KD6452"}), 0);
  // Long entries are cut to 80 characters, short ones are no trouble.
  EXPECT_EQ(FindProductIndex("KD5310", {std::string(200, 'x') + "KD5310", "", "K", "KD5310"}), 3);
}

TEST(ParseFirmwareVersion, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"TMS KD5310 Firmware Ver: 2.10.001 Serial: 1", "2.10.001"},
      {"Firmware Ver: 1.00.000 Firmware Ver: 9.99.999", "1.00.000"},  // the first one counts
      {"Firmware Ver: 12345678901", "12345678"},
      {"Firmware Ver: 1.2", "1.2"},
      {"Firmware Ver:3.00.000", "3.06.044"},  // no blank: not found, the old value stays
      {"no version here", "3.06.044"},
      {"", "3.06.044"},
  };
  for (const auto& [text, version] : cases) {
    SCOPED_TRACE(text);
    test::SavedReportedDevice saved;
    std::strcpy(reportedVersion, "3.06.044");
    EXPECT_EQ(ParseFirmwareVersion(text), 1);
    EXPECT_STREQ(reportedVersion, version);
  }
}

TEST(IdentificationTables, Constants) {
  const int rates[] = {1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200, 256000};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(BaudRateTable[i], rates[i]) << i;
  const uint8_t query[] = {0x7E, 0x00, 0x00, 0x02, 0x33, 0x47, 0x89};
  EXPECT_EQ(0, std::memcmp(IdentificationQuery, query, sizeof query));
}

}  // namespace
}  // namespace tolvar
