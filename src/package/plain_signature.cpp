/*
 * Matches a plain image's first word against a fixed table, where each row pairs product names,
 * the words their images start with, and an effect on a score. PlainSignatureFit scores the rows
 * whose name prefixes the hardware name and which hold the word. ProductsSignedBy ignores names
 * and gathers every row holding the word, and DescribePlainFile prints that list.
 */
#include "package/plain_signature.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/byte_order.h"

namespace tolvar {

namespace {

constexpr uint32_t kKxec = 0x4345584B;  // "KXEC" in file order

enum class Effect { SetOne, AddOne, AddTwo, FitsAtOnce };

struct Row {
  std::vector<const char*> names;
  std::vector<uint32_t> words;
  Effect effect;
};

// 0xEA0000xx are ARM branches (an ARM image's reset vector), 0x00088B1F the
// start of a gzip stream, "KXEC" the mark of another kind of image.
const std::vector<Row>& Table() {
  // A function-local static, built on first use. Row order matters: a FitsAtOnce row returns
  // before later rows count, and ProductsSignedBy lists names in this order.
  static const std::vector<Row> rows = {
      {{"KD5310"}, {0xEA000041, 0xEA000027, 0xEA000016}, Effect::SetOne},
      {{"KD5342"}, {0xEA00002A, 0xEA000029, 0xEA000016}, Effect::AddOne},
      {{"KD5357", "KD5374", "KD5389"}, {0xEA000029, 0xEA000016}, Effect::AddOne},
      {{"KD5368"}, {0xEA00002D, 0xEA000016}, Effect::AddOne},
      {{"KD7304"}, {0xFF800060}, Effect::FitsAtOnce},
      {{"KD6452", "KD6471"}, {0x00088B1F}, Effect::FitsAtOnce},
      {{"KD6403", "KH610", "KD6452(oCore)", "KD6415", "KD6447", "KD6426", "KH47"},
       {kKxec, 0xEA000019, 0xEA000041},
       Effect::AddOne},
      {{"KH630"}, {kKxec}, Effect::AddTwo},
      {{"KH630"}, {0x00030101}, Effect::AddOne},
  };
  return rows;
}

bool Holds(const std::vector<uint32_t>& words, uint32_t word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

bool ReadFirstWord(const std::string& path, uint32_t& word) {
  FILE* file = std::fopen(path.c_str(), "rb");
  // Only a failed open gives false; an empty file gives word 0, which no row holds.
  if (!file) return false;
  uint8_t bytes[4] = {};
  size_t got = std::fread(bytes, 1, sizeof bytes, file);
  std::fclose(file);
  (void)got;  // a shorter file leaves the missing bytes zero
  word = LittleEndian32(bytes);
  return true;
}

int PlainSignatureFit(uint32_t word, const char* hardwareName) {
  int score = 0;
  for (const Row& row : Table()) {
    const bool named = std::any_of(row.names.begin(), row.names.end(), [&](const char* name) {
      // This is a prefix compare on the row name's length: "KD5310-A" matches "KD5310", but
      // "KD6452" does not match "KD6452(oCore)".
      return std::strncmp(hardwareName, name, std::strlen(name)) == 0;
    });
    if (!named || !Holds(row.words, word)) continue;
    switch (row.effect) {
      case Effect::SetOne:
        score = 1;
        break;
      case Effect::AddOne:
        ++score;
        break;
      case Effect::AddTwo:
        score += 2;
        break;
      case Effect::FitsAtOnce:
        return 0;
    }
  }
  // For example, "KH630" with the KXEC word matches only the AddTwo row, giving score 2 and result
  // 1. "KD5342" with 0xEA000016 gets one AddOne, giving result 0, and no match gives -1.
  return score >= 2 ? 1 : (score == 1 ? 0 : -1);
}

std::vector<std::string> ProductsSignedBy(uint32_t word) {
  std::vector<std::string> products;
  for (const Row& row : Table()) {
    if (!Holds(row.words, word)) continue;
    for (const char* name : row.names) {
      // KH630 sits in two rows; this check keeps it once.
      if (std::find(products.begin(), products.end(), name) == products.end()) products.push_back(name);
    }
  }
  return products;
}

void DescribePlainFile(int64_t size, uint32_t word, std::string& summary, std::string& detail) {
  summary += "Plain firmware file (not a package)\r\nSize: " + std::to_string(size) + " Bytes";
  const std::vector<std::string> products = ProductsSignedBy(word);
  if (products.empty()) {
    detail += "It carries no product's signature that the program knows.";
    return;
  }
  detail += "It carries the signature of:";
  for (size_t i = 0; i < products.size(); ++i) detail += (i == 0 ? "\r\n  " : ", ") + products[i];
}

}  // namespace tolvar
