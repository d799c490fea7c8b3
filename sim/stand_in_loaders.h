#pragma once
// Stand-ins for the scanner maker's two proxy loaders, RomSST16.bin and
// 7312SST-D.bin, which the upgrade program needs for the classic protocol
// and which we do not have. They have the loader layout (a branch over the
// next word, the fast rate 115200 little-endian, then the body padded with
// zeros to 2048 bytes) with a body that is an endless branch and a note
// saying what they are; the virtual scanner takes any 2048 bytes.
#include <cstdint>
#include <string>
#include <vector>

namespace tolvar::sim {

// The loader names the program looks for.
extern const char* const kStandInLoaderNames[2];

// The 2048-byte stand-in for `name` (one of kStandInLoaderNames); empty for
// any other name.
std::vector<uint8_t> StandInLoader(const std::string& name);

// Writes both stand-ins into the existing folder `folder`; false (with a
// message in `error`, when given) when one cannot be written.
bool WriteStandInLoaders(const std::string& folder, std::string* error = nullptr);

}  // namespace tolvar::sim
