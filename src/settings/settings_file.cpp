#include "settings/settings_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/program_folder.h"
#include "settings/ini_text.h"

namespace tolvar {
namespace {

enum class ReadOutcome { Read, CannotOpen, Failed };

// Reads a regular file whole, bytes as they are. Anything that is not a
// regular file counts as not openable (and a FIFO must not block the open).
ReadOutcome ReadWholeFile(const std::string& path, std::string& text) {
  text.clear();
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ReadOutcome::CannotOpen;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ReadOutcome::CannotOpen;
  }
  if (static_cast<uint64_t>(st.st_size) > IniText::kMaxLength) {
    close(fd);
    return ReadOutcome::Failed;
  }
  text.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  while (true) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<size_t>(n) > IniText::kMaxLength) {
      close(fd);
      text.clear();
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return ReadOutcome::Read;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Temporary files are named "<file>.tmp-<pid>-<salt>", so that one whose
// process died before its rename can be told from one still being written.
constexpr char kTempMark[] = ".tmp-";

// Removes the temporary files next to `path` that processes which no longer
// run left behind (killed between creating and renaming them).
void RemoveDeadTempFiles(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + kTempMark;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    name.remove_prefix(prefix.size());
    size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9) continue;
    pid_t pid = 0;
    for (char c : name.substr(0, dash)) {
      if (c < '0' || c > '9') pid = -1;
      if (pid >= 0) pid = pid * 10 + (c - '0');
    }
    if (pid <= 0 || pid == getpid()) continue;
    if (kill(pid, 0) != 0 && errno == ESRCH) unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

// Creates a new file next to `path` with a name nobody else holds.
int CreateTempFile(const std::string& path, std::string& tempPath) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t salt = static_cast<uint64_t>(attempt);
    getrandom(&salt, sizeof salt, GRND_NONBLOCK);
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, "%s%d-%016llx", kTempMark, static_cast<int>(getpid()),
                  static_cast<unsigned long long>(salt));
    tempPath = path + suffix;
    int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  tempPath.clear();
  return -1;
}

// Replaces the file at `path` by `text` through a temporary file in the same
// folder: written, flushed to disk, then renamed over the old file. On any
// failure the temporary file is removed and the old file stays as it was.
bool ReplaceFile(const std::string& path, const std::string& text) {
  // Write through a symbolic link rather than replacing the link itself.
  std::string target = path;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* resolved = realpath(path.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }
  RemoveDeadTempFiles(target);
  std::string tempPath;
  int fd = CreateTempFile(target, tempPath);
  if (fd < 0) return false;
  struct stat old {};
  if (stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    fchmod(fd, old.st_mode & 07777);  // keep the old file's permissions
  }
  bool ok = WriteAll(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tempPath.c_str(), target.c_str()) != 0) {
    unlink(tempPath.c_str());
    return false;
  }
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);  // make the rename itself durable; best effort
    close(dir);
  }
  return true;
}

// A field's text: up to its NUL, or the whole field when it has none.
std::string_view FieldText(const char* field, size_t size) {
  return std::string_view(field, strnlen(field, size));
}

// Plain when every character is printable and none is a backslash (which
// the reader would take for a line continuation); otherwise "hex:". A plain
// text that starts like a "hex:" or "dword:" value would be decoded on the
// next read, so it goes out in "hex:" form too.
int WriteText(IniText& ini, const char* key, std::string_view text) {
  bool plain = !text.starts_with("hex:") && !text.starts_with("dword:");
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '\\') plain = false;
  }
  if (plain) return ini.WriteValue(kSettingsSection, key, text, static_cast<int>(text.size()));
  return ini.WriteHexValue(reinterpret_cast<const unsigned char*>(text.data()),
                           static_cast<int>(text.size()), kSettingsSection, key);
}

template <size_t N>
void ReadField(IniText& ini, const char* key, char (&field)[N]) {
  char value[N] = {};
  // Nothing stored (missing, malformed, too long, or empty) keeps the field.
  if (ini.ReadString(kSettingsSection, key, value, static_cast<int>(N)) > 0) {
    std::memcpy(field, value, N);
  }
}

}  // namespace

std::string SettingsFilePath() { return SettingsFolder() + "/" + kSettingsFileName; }

void ReadSettingsText(std::string text, SettingsRecord& record) {
  IniText ini;
  if (!ini.SetText(std::move(text))) return;
  ini.IndexSections();
  ini.ReadInteger(kSettingsSection, "Baudrate", record.baudRate);
  ini.ReadInteger(kSettingsSection, "Mirror", record.mirror);
  ReadField(ini, "HARDNAME", record.hardwareName);
  ReadField(ini, "FILE", record.firmwareFile);
}

int WriteSettingsText(std::string& text, const SettingsRecord& record) {
  IniText ini;
  if (!ini.SetText(text)) return kSettingsValueRejected;
  ini.IndexSections();
  std::string baudRate = std::to_string(record.baudRate);
  std::string mirror = std::to_string(record.mirror);
  int results[4] = {
      ini.WriteValue(kSettingsSection, "Baudrate", baudRate, static_cast<int>(baudRate.size())),
      ini.WriteValue(kSettingsSection, "Mirror", mirror, static_cast<int>(mirror.size())),
      WriteText(ini, "HARDNAME", FieldText(record.hardwareName, sizeof record.hardwareName)),
      WriteText(ini, "FILE", FieldText(record.firmwareFile, sizeof record.firmwareFile)),
  };
  for (int r : results) {
    if (r <= 0) return kSettingsValueRejected;
  }
  text = ini.Text();
  return kSettingsDone;
}

int LoadSettingsFrom(const std::string& path, SettingsRecord& record) {
  std::string text;
  if (ReadWholeFile(path, text) != ReadOutcome::Read) return kSettingsFileError;
  ReadSettingsText(std::move(text), record);
  return kSettingsDone;
}

int SaveSettingsTo(const std::string& path, const SettingsRecord& record) {
  std::string text;
  // A file that exists but cannot be read whole is not overwritten.
  if (ReadWholeFile(path, text) == ReadOutcome::Failed) return kSettingsFileError;
  int result = WriteSettingsText(text, record);
  if (result != kSettingsDone) return result;
  return ReplaceFile(path, text) ? kSettingsDone : kSettingsFileError;
}

int LoadSettings(SettingsRecord& record) { return LoadSettingsFrom(SettingsFilePath(), record); }

int SaveSettings(const SettingsRecord& record) {
  return SaveSettingsTo(SettingsFilePath(), record);
}

}  // namespace tolvar
