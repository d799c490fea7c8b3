#include "package/file_digest.h"

#include <gcrypt.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvar {

namespace {

// libgcrypt wants to be set up once before its first use. (The program has
// it loaded anyway, through libsystemd: its digest costs next to no memory.)
bool ReadyGcrypt() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    ready = gcry_check_version(nullptr) != nullptr;
    if (ready) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
  return ready;
}

}  // namespace

std::string Sha256Hex(const std::string& path) {
  if (!ReadyGcrypt()) return {};
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return {};
  gcry_md_hd_t hd = nullptr;
  if (gcry_md_open(&hd, GCRY_MD_SHA256, 0) != 0) return {};
  std::unique_ptr<gcry_md_handle, void (*)(gcry_md_hd_t)> handle(hd, gcry_md_close);
  std::vector<unsigned char> buffer(64 * 1024);
  size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) gcry_md_write(hd, buffer.data(), got);
  // A read error (a folder, an I/O fault) is no digest of the file.
  if (std::ferror(file.get())) return {};
  const unsigned char* digest = gcry_md_read(hd, GCRY_MD_SHA256);
  if (!digest) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  const unsigned int length = gcry_md_get_algo_dlen(GCRY_MD_SHA256);
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

}  // namespace tolvar
