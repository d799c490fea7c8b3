#pragma once
// The two 2048-byte proxy loaders of the classic protocol. They are the
// scanner maker's files; the program ships none and looks for them beside
// itself, then in the user's data folder, then in the installed data folder.
#include <cstdint>
#include <string>
#include <vector>

namespace tolvar {

constexpr int kProxyLoaderSize = 2048;

// The folders searched for a proxy loader, in order: the program's folder,
// UserDataFolder() and, for an installed program, InstalledDataFolder().
std::vector<std::string> ProxyLoaderFolders();

// Fills `image` from the first file named `loaderName` ("RomSST16.bin" or
// "7312SST-D.bin") in ProxyLoaderFolders(). Returns false for any other
// name, when no folder has the file, or when the first one found cannot be
// read or is not exactly 2048 bytes; `failedName` then names the loader (none
// found) or that file.
bool LoadProxyLoader(const std::string& loaderName, std::vector<uint8_t>& image, std::string& failedName);

// The operator's text for a loader that LoadProxyLoader could not load: what
// is missing and where to put it.
std::string ProxyLoaderMissingText(const std::string& loaderName, const std::string& failedName);

}  // namespace tolvar
