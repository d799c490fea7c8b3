/*
 * Picks the folders for settings, logs and records from three sources in order. First comes
 * TOLVAR_RUN_FOLDER (settings and logs only). Next is the executable's folder, when the program is
 * not installed and that folder is writable. Last is an XDG folder under $HOME, created on demand.
 * The executable folder comes from /proc/self/exe unless a test override is set, and every other
 * folder derives from it, so an override moves the installed and portable checks too. A mutex
 * guards the override so it can be set while other threads read it.
 */
#include "platform/program_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace tolvar {
namespace {

std::mutex overrideMutex;
std::string overrideFolder;

std::string Override() {
  std::lock_guard<std::mutex> lock(overrideMutex);
  return overrideFolder;
}

bool IsWritableFolder(const std::string& folder) {
  // X_OK is needed too, since creating files inside a folder requires search permission on it.
  return !folder.empty() && access(folder.c_str(), W_OK | X_OK) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder for the program's own files: beside the executable only for a
// program that is not installed and may write there.
bool KeepsFilesBesideItself(const std::string& folder) {
  return InstalledDataFolder().empty() && IsWritableFolder(folder);
}

// Creates every missing folder of `path`; true when it exists afterwards.
bool MakeFolders(const std::string& path) {
  // Creates each prefix that ends before a '/' and then the whole path, so "/a/b" makes "/a" and
  // then "/a/b"; starting at 1 keeps a leading '/' from giving an empty part.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return IsFolder(path);
}

// $<variable>/tolvar-scanner, else ~/<homeDefault>/tolvar-scanner.
std::string XdgFolderName(const char* variable, const char* homeDefault) {
  const char* base = std::getenv(variable);
  std::string folder;
  // Only an absolute value counts; a relative or unset one falls back to HOME, and to /tmp when
  // HOME is unset or empty.
  if (base && base[0] == '/') {
    folder = base;
  } else {
    const char* home = std::getenv("HOME");
    folder = std::string(home && home[0] ? home : "/tmp") + "/" + homeDefault;
  }
  return folder + "/tolvar-scanner";
}

std::string XdgFolder(const char* variable, const char* homeDefault) {
  std::string folder = XdgFolderName(variable, homeDefault);
  // A failure to create is ignored; callers get the name either way.
  MakeFolders(folder);
  return folder;
}

}  // namespace

std::string ExecutablePath() {
  std::string buffer(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::string ExecutableFolder() {
  std::string o = Override();
  if (!o.empty()) return o;
  std::string path = ExecutablePath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // An executable in "/" gives "/" rather than "".
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string InstalledDataFolder() {
  std::string folder = ExecutableFolder();
  if (folder.empty() || folder[0] != '/') return {};
  // <prefix>/bin -> <prefix>; a program in "/" has "/" as its prefix.
  std::string prefix = folder.substr(0, folder.rfind('/'));
  std::string data = prefix + "/share/tolvar-scanner";
  return IsFolder(data) ? data : std::string();
}

std::string UserDataFolder() { return XdgFolderName("XDG_DATA_HOME", ".local/share"); }

std::string RunFolder() {
  const char* value = std::getenv("TOLVAR_RUN_FOLDER");
  if (value == nullptr || value[0] != '/') return {};
  // The result of mkdir is ignored: an existing folder, or a failure, still returns the path.
  mkdir(value, 0700);
  return value;
}

std::string SettingsFolder() {
  if (std::string run = RunFolder(); !run.empty()) return run;
  std::string folder = ExecutableFolder();
  if (KeepsFilesBesideItself(folder)) return folder;
  return XdgFolder("XDG_CONFIG_HOME", ".config");
}

std::string LogFolder() {
  if (std::string run = RunFolder(); !run.empty()) return run;
  std::string folder = ExecutableFolder();
  if (KeepsFilesBesideItself(folder)) return folder;
  return XdgFolder("XDG_STATE_HOME", ".local/state");
}

std::string RecordFolder() {
  std::string folder = ExecutableFolder();
  if (KeepsFilesBesideItself(folder)) return folder;
  // No run folder here: records go beside the program or under the XDG data folder, even in a run
  // that has its own folder.
  return XdgFolder("XDG_DATA_HOME", ".local/share");
}

std::string FirmwareFilePath(const std::string& stored) {
  // Anything containing '/' is used as given, relative paths included, so those resolve against
  // the current directory.
  if (stored.empty() || stored.find('/') != std::string::npos) return stored;
  return ExecutableFolder() + "/" + stored;
}

void SetProgramFolderOverride(const std::string& folder) {
  std::lock_guard<std::mutex> lock(overrideMutex);
  overrideFolder = folder;
}

}  // namespace tolvar
