#include "protocols/proxy_loader.h"

#include <sys/stat.h>

#include <cstdio>

#include "platform/program_folder.h"

namespace tolvar {

extern const uint8_t kRomSST16Image[2048];
extern const uint8_t kSST7312Image[2048];

namespace {

bool ReadReplacement(const std::string& path, std::vector<uint8_t>& image) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  image.assign(kProxyLoaderSize + 1, 0);
  size_t n = std::fread(image.data(), 1, image.size(), f);
  std::fclose(f);
  image.resize(kProxyLoaderSize);
  return n == static_cast<size_t>(kProxyLoaderSize);
}

}  // namespace

bool LoadProxyLoader(const std::string& loaderName, std::vector<uint8_t>& image,
                     std::string& failedName) {
  const uint8_t* builtIn = nullptr;
  if (loaderName == "RomSST16.bin") builtIn = kRomSST16Image;
  if (loaderName == "7312SST-D.bin") builtIn = kSST7312Image;
  if (!builtIn) {
    failedName = loaderName;
    return false;
  }
  std::string replacement = ExecutableFolder() + "/" + loaderName;
  struct stat st {};
  if (stat(replacement.c_str(), &st) == 0) {
    // The operator put the maker's loader here: use it, or stop rather than
    // send the placeholder in its place.
    if (!ReadReplacement(replacement, image)) {
      failedName = replacement;
      return false;
    }
    return true;
  }
  image.assign(builtIn, builtIn + kProxyLoaderSize);
  return true;
}

}  // namespace tolvar
