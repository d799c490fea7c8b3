#pragma once
// A plain firmware file (not a package) names no product; its first word,
// the image's reset vector or mark, tells which products it may be for.
#include <cstdint>
#include <string>
#include <vector>

namespace tolvar {

// The first four bytes of the file, little-endian (missing bytes of a short
// file are zero); false when it cannot be opened.
bool ReadFirstWord(const std::string& path, uint32_t& word);

// How the word fits `hardwareName` (compared on as many characters as a
// product's name has): 0 it fits, 1 only loosely (a warning), -1 not at all.
int PlainSignatureFit(uint32_t word, const char* hardwareName);

// The products whose signature the word is, in the table's order, each once.
std::vector<std::string> ProductsSignedBy(uint32_t word);

// The chooser's preview texts of a plain file of `size` bytes whose first
// word is `word`: what it is and which products' signature it carries.
void DescribePlainFile(int64_t size, uint32_t word, std::string& summary, std::string& detail);

}  // namespace tolvar
