/*
 * Keeps per-scanner copies of the upgrade log under logs/<serial folder>. CopyUpgradeLog makes the
 * folder, picks a free name from the run's start time, copies into a hidden temporary file,
 * renames it into place, and then has Prune trim the folder to the newest copies. SerialFolderName
 * keeps the serial from naming a folder outside logs or a hidden one.
 */
#include "record/log_copies.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "record/record_time.h"

namespace tolvar {
namespace fs = std::filesystem;
namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool CopyFile(const std::string& from, const std::string& to, std::string* error) {
  // The input closes through unique_ptr on every return; the output is closed by hand because its
  // fclose result counts toward success.
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(from.c_str(), "rb"), std::fclose);
  if (!in) {
    *error = from + " cannot be read";
    return false;
  }
  FILE* out = std::fopen(to.c_str(), "wb");
  if (!out) {
    *error = to + " cannot be written";
    return false;
  }
  char buffer[64 * 1024];
  size_t got;
  bool ok = true;
  while (ok && (got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
    ok = std::fwrite(buffer, 1, got, out) == got;
  }
  // Success needs every byte written, no read error, and the data flushed and fsynced before the
  // close, so a renamed copy is already on disk.
  ok = ok && !std::ferror(in.get()) && std::fflush(out) == 0 && fsync(fileno(out)) == 0;
  // fclose runs even after an earlier failure, so the handle is always released.
  ok = std::fclose(out) == 0 && ok;
  if (!ok) *error = to + " cannot be written";
  return ok;
}

// Removes the oldest copies (by modification time, then name) beyond `keep`.
void Prune(const fs::path& folder, int keep) {
  struct Copy {
    fs::file_time_type time;
    std::string name;
  };
  std::vector<Copy> copies;
  std::error_code ec;
  // Errors end the listing instead of throwing; a folder that cannot be read simply prunes
  // nothing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only non-hidden names ending in the suffix count, so the '.'-prefixed temporary files and
    // unrelated files are never removed.
    if (name.empty() || name[0] == '.' || !EndsWith(name, kLogCopySuffix)) continue;
    std::error_code timeError;
    const fs::file_time_type time = it->last_write_time(timeError);
    if (!timeError) copies.push_back({time, name});
  }
  keep = std::max(keep, 1);  // the copy just made stays
  if (static_cast<int>(copies.size()) <= keep) return;
  std::sort(copies.begin(), copies.end(),
            [](const Copy& a, const Copy& b) { return a.time != b.time ? a.time < b.time : a.name < b.name; });
  // After sorting oldest first, all but the last `keep` entries go: 23 copies with keep 20 removes
  // indices 0 to 2. Removal errors are ignored.
  for (size_t i = 0; i + static_cast<size_t>(keep) < copies.size(); ++i) fs::remove(folder / copies[i].name, ec);
}

}  // namespace

std::string SerialFolderName(const std::string& serial) {
  if (serial.empty()) return "unknown";
  // The cap of 64 bytes is applied before replacement, so a long serial cannot make an overlong
  // folder name.
  std::string name = serial.substr(0, 64);
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    // Every other byte, including each byte of a multibyte character, becomes '_'.
    if (!plain) c = '_';
  }
  // Neither "." nor "..", nor hidden.
  if (name[0] == '.') name[0] = '_';
  return name;
}

std::string CopyUpgradeLog(const std::string& log, const std::string& logFolder, const std::string& serial,
                           const std::string& startedIso, int keep, std::string* error) {
  std::string scratch;
  // A null `error` is pointed at a local string, so the writes below need no checks.
  if (!error) error = &scratch;
  const fs::path folder = fs::path(logFolder) / "logs" / SerialFolderName(serial);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    *error = folder.string() + ": " + ec.message();
    return {};
  }
  const std::string stamp = FileNameTime(startedIso);
  fs::path target = folder / (stamp + kLogCopySuffix);
  // Two runs that started in the same second keep both copies.
  for (int n = 2; fs::exists(target, ec) && n < 1000; ++n) {
    target = folder / (stamp + "_" + std::to_string(n) + kLogCopySuffix);
  }
  // The leading '.' hides the file from Prune, and the pid keeps two processes from sharing one
  // temporary; the rename then makes the copy appear complete or not at all.
  const fs::path temporary = folder / ("." + target.filename().string() + ".tmp" + std::to_string(getpid()));
  if (!CopyFile(log, temporary.string(), error)) {
    fs::remove(temporary, ec);
    return {};
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    *error = target.string() + ": " + ec.message();
    fs::remove(temporary, ec);
    return {};
  }
  // Pruning comes after the rename so that the new copy is counted, and its failures do not fail
  // the copy.
  Prune(folder, keep);
  return target.string();
}

}  // namespace tolvar
