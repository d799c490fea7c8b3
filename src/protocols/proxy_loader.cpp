/*
 * Finds and reads one of the two proxy loaders of the classic protocol, and writes the operator's
 * text when that fails. LoadProxyLoader walks ProxyLoaderFolders in order, stops at the first path
 * that exists, and accepts it only as a regular file that ReadLoaderFile finds to be exactly
 * kProxyLoaderSize bytes. ProxyLoaderMissingText uses the same folder list to say where the file
 * belongs.
 */
#include "protocols/proxy_loader.h"

#include <sys/stat.h>

#include <cstdio>

#include "platform/program_folder.h"

namespace tolvar {

namespace {

bool ReadLoaderFile(const std::string& path, std::vector<uint8_t>& image) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  // One byte more than a loader, to tell a longer file from a loader.
  image.assign(kProxyLoaderSize + 1, 0);
  size_t n = std::fread(image.data(), 1, image.size(), f);
  std::fclose(f);
  image.resize(kProxyLoaderSize);
  // A 2048-byte file reads n == 2048; a longer file reads 2049 and a shorter one fewer, so both
  // fail. The image is trimmed to 2048 bytes either way.
  return n == static_cast<size_t>(kProxyLoaderSize);
}

}  // namespace

std::vector<std::string> ProxyLoaderFolders() {
  std::vector<std::string> folders = {ExecutableFolder(), UserDataFolder()};
  std::string installed = InstalledDataFolder();
  if (!installed.empty()) folders.push_back(installed);
  return folders;
}

bool LoadProxyLoader(const std::string& loaderName, std::vector<uint8_t>& image, std::string& failedName) {
  // Left as the bare loader name, it tells ProxyLoaderMissingText that no file was found at all.
  failedName = loaderName;
  if (loaderName != "RomSST16.bin" && loaderName != "7312SST-D.bin") return false;
  for (const std::string& folder : ProxyLoaderFolders()) {
    std::string path = folder + "/" + loaderName;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    // The first file found is the one meant: a wrong one stops the upgrade
    // rather than give way to another.
    if (!S_ISREG(st.st_mode) || !ReadLoaderFile(path, image)) {
      failedName = path;
      return false;
    }
    return true;
  }
  return false;
}

std::string ProxyLoaderMissingText(const std::string& loaderName, const std::string& failedName) {
  std::string places;
  std::vector<std::string> folders = ProxyLoaderFolders();
  for (size_t i = 0; i < folders.size(); ++i) {
    // Joins the folders as "A, B or C", with " or " only before the last one.
    if (i > 0) places += i + 1 == folders.size() ? " or " : ", ";
    places += folders[i];
  }
  std::string what = failedName == loaderName
                         ? "The proxy loader " + loaderName + " is not there."
                         : failedName + " is not a proxy loader: it must be a file of exactly 2048 bytes.";
  return what + " The classic upgrade of this scanner first sends the maker's " + loaderName +
         " (2048 bytes) to its boot ROM: put that file into " + places + " and start the upgrade again.";
}

}  // namespace tolvar
