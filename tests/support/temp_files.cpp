/*
 * Implements scoped environment variables, temporary files named by a variable, whole-file load
 * and save helpers, and scratch folders under TempBase. ScopedEnvVar takes a snapshot of the old
 * value in its one-argument constructor. The two-argument constructor delegates to it before
 * changing anything, so the destructor restores exactly what was there. EnvFile creates its file
 * with mkstemp, fills it, then names it through a ScopedEnvVar.
 */
#include "support/temp_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/program_folder.h"

namespace tolvar::test {

namespace {

// $TMPDIR when it is an absolute path, else /tmp.
std::string TempBase() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR such as "tmp" falls back to "/tmp".
  return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

}  // namespace

ScopedEnvVar::ScopedEnvVar(std::string name) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    hadOld_ = true;
    // The value is copied now, because a later setenv may invalidate the pointer getenv returned.
    old_ = old;
  }
}

ScopedEnvVar::ScopedEnvVar(std::string name, const std::string& value, bool unset)
    : ScopedEnvVar(std::move(name)) {
  if (unset) {
    unsetenv(name_.c_str());
  } else {
    setenv(name_.c_str(), value.c_str(), 1);
  }
}

ScopedEnvVar::~ScopedEnvVar() {
  if (hadOld_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    // A variable that was absent before is removed rather than left empty.
    unsetenv(name_.c_str());
  }
}

EnvFile::EnvFile(const std::string& variable, const std::string& content) {
  std::string pattern = TempBase() + "/tolvar-env-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd >= 0) {
    close(fd);
    path_ = pattern;
    Rewrite(content);
  }
  env_ = std::make_unique<ScopedEnvVar>(variable, path_);
}

EnvFile::~EnvFile() {
  // The variable is restored first, so it stops naming the file before the file is unlinked.
  env_.reset();
  if (!path_.empty()) unlink(path_.c_str());
}

bool EnvFile::Rewrite(const std::string& content) {
  if (path_.empty()) return false;
  // Without O_CREAT this only rewrites the file mkstemp made, and O_TRUNC drops the old content
  // first.
  int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    // Short writes resume from `done`; an error or a zero-byte write stops the loop and the result
    // is false.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == content.size();
}

bool SaveFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // close flushes the stream, so the state checked afterwards also covers flush failures.
  return static_cast<bool>(out);
}

std::optional<std::vector<uint8_t>> LoadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() counts as failure, because reaching end of file is the normal way the read ends.
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string LoadFileText(const std::string& path) {
  auto bytes = LoadFileBytes(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

ScratchFolder::ScratchFolder() {
  std::string pattern = TempBase() + "/tolvar-test-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ignored);
}

// The scratch path serves as the program folder until the destructor clears the override.
ProgramFolder::ProgramFolder() { SetProgramFolderOverride(path()); }

ProgramFolder::~ProgramFolder() { SetProgramFolderOverride(""); }

}  // namespace tolvar::test
