#pragma once
// The two 2048-byte proxy loaders of the classic protocol. A file of the same
// name in the program's folder replaces the built-in image.
#include <cstdint>
#include <string>
#include <vector>

namespace tolvar {

constexpr int kProxyLoaderSize = 2048;

// Fills `image` for "RomSST16.bin" or "7312SST-D.bin". Returns false for any
// other name, or when a replacement file exists but cannot be read or is not
// 2048 bytes long; `failedName` then names what failed.
bool LoadProxyLoader(const std::string& loaderName, std::vector<uint8_t>& image,
                     std::string& failedName);

}  // namespace tolvar
