/*
 * Keeps one private temporary folder per process, made lazily by TempRoot under $TMPDIR or /tmp
 * with mkdtemp and rechecked on each call. The folder's name and its creator's pid are shared
 * state behind one mutex. Removal happens on request or from an atexit hook registered once, and
 * only in the process that made the folder.
 */
#include "platform/temp_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace tolvar {
namespace {

std::mutex rootMutex;
std::string rootFolder;  // without trailing '/'; empty when none is made
pid_t rootOwner = 0;     // a forked child must not remove its parent's folder
bool exitHookSet = false;

bool IsPrivateFolder(const std::string& folder) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return false;
  // lstat makes a symlink in the folder's place fail the check; the mode must be exactly 0700,
  // with no setgid or sticky bits.
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

std::string MakePrivateFolder(std::string base) {
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty() || base[0] != '/') return {};
  // Trailing slashes were trimmed, so "/tmp/" gives "/tmp/tolvar-scanner-XXXXXX"; a base of "/"
  // does not produce a double slash.
  std::string pattern = (base == "/" ? "" : base) + "/tolvar-scanner-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return {};
  std::string made(buffer.data());
  if (!IsPrivateFolder(made)) {
    rmdir(made.c_str());
    return {};
  }
  return made;
}

void RemoveLocked() {
  // Only a folder that is still ours is emptied; one swapped for a link is
  // left alone.
  if (!rootFolder.empty() && rootOwner == getpid() && IsPrivateFolder(rootFolder)) {
    std::error_code ignored;
    std::filesystem::remove_all(rootFolder, ignored);
  }
  rootFolder.clear();
}

void RemoveAtExit() {
  std::lock_guard<std::mutex> lock(rootMutex);
  RemoveLocked();
}

}  // namespace

std::string TempRoot() {
  std::lock_guard<std::mutex> lock(rootMutex);
  if (!rootFolder.empty() && IsPrivateFolder(rootFolder)) return rootFolder + "/";
  rootFolder.clear();
  const char* tmpdir = std::getenv("TMPDIR");
  std::string made;
  if (tmpdir != nullptr && tmpdir[0] == '/') made = MakePrivateFolder(tmpdir);
  if (made.empty()) made = MakePrivateFolder("/tmp");
  if (made.empty()) return {};
  rootFolder = made;
  rootOwner = getpid();
  if (!exitHookSet) {
    exitHookSet = true;
    // Registered once per process, even though the folder may be made anew several times.
    std::atexit(RemoveAtExit);
  }
  return rootFolder + "/";
}

void RemoveTempRoot() {
  std::lock_guard<std::mutex> lock(rootMutex);
  RemoveLocked();
}

}  // namespace tolvar
