/*
 * Builds a placeholder image for each of the two loader names and writes both into a folder.
 * StandInLoader puts the twelve-byte head first, then the note followed by the name and a closing
 * parenthesis, then zeros up to 2048 bytes. WriteStandInLoaders writes the images in name order
 * and stops at the first file that fails.
 */
#include "sim/stand_in_loaders.h"

#include "sim/adapters/pty_adapter.h"

namespace tolvar::sim {

const char* const kStandInLoaderNames[2] = {"RomSST16.bin", "7312SST-D.bin"};

namespace {

constexpr size_t kLoaderSize = 2048;

const uint8_t kHead[] = {
    0x00, 0x00, 0x00, 0xEA,  // branch over the next word
    0x00, 0xC2, 0x01, 0x00,  // fast rate: 115200
    0xFE, 0xFF, 0xFF, 0xEA,  // branch to itself
};

constexpr const char kNote[] =
    "PLACEHOLDER PROXY LOADER. This image follows the loader layout (branch, fast baud rate, code) but "
    "carries no device code. Put the maker's loader image of the same name next to the program to upgrade "
    "real scanners. (";

}  // namespace

std::vector<uint8_t> StandInLoader(const std::string& name) {
  // Any other name yields an empty vector.
  if (name != kStandInLoaderNames[0] && name != kStandInLoaderNames[1]) return {};
  std::vector<uint8_t> image(kHead, kHead + sizeof kHead);
  std::string note = kNote + name + ")";
  image.insert(image.end(), note.begin(), note.end());
  // The note is shorter than 2048 bytes, so resize only pads with zeros.
  image.resize(kLoaderSize, 0);
  return image;
}

bool WriteStandInLoaders(const std::string& folder, std::string* error) {
  for (const char* name : kStandInLoaderNames) {
    std::vector<uint8_t> image = StandInLoader(name);
    std::string path = folder + "/" + name;
    if (!WriteFileAtomically(path, std::string(image.begin(), image.end()))) {
      // A file already written before the failure stays in the folder.
      if (error) *error = "cannot write " + path;
      return false;
    }
  }
  return true;
}

}  // namespace tolvar::sim
