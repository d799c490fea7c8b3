#pragma once
// Temporary files and folders for tests, and environment variables set for a
// scope: the hooks (TOLVAR_SERIALCOMM, TOLVAR_USB_DEVICES, ...) name files
// that a test writes and removes again, and the program's folder is one
// that it removes again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvar::test {

// Sets (or with `unset`, removes) an environment variable for a scope and
// puts the old value back.
class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, const std::string& value, bool unset = false);
  // Leaves the variable as it is; the test may change it freely.
  explicit ScopedEnvVar(std::string name);
  ~ScopedEnvVar();
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadOld_ = false;
};

// A temporary file under $TMPDIR (else /tmp) that the environment variable
// `variable` names for the file's lifetime; removed at the end.
class EnvFile {
 public:
  EnvFile(const std::string& variable, const std::string& content);
  ~EnvFile();
  EnvFile(const EnvFile&) = delete;
  EnvFile& operator=(const EnvFile&) = delete;

  const std::string& Path() const { return path_; }
  // Replaces the file's content.
  bool Rewrite(const std::string& content);

 private:
  std::string path_;
  std::unique_ptr<ScopedEnvVar> env_;
};

bool SaveFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Empty optional when the file cannot be read.
std::optional<std::vector<uint8_t>> LoadFileBytes(const std::string& path);
// The file as text; "" when it cannot be read.
std::string LoadFileText(const std::string& path);

// A fresh folder under the temp directory, removed with its contents at the
// end of the scope. path() has no trailing '/'.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A scratch folder that stands in for the program's folder (settings file,
// upgrade log, loader images) while it lives.
class ProgramFolder : public ScratchFolder {
 public:
  ProgramFolder();
  ~ProgramFolder();
};

}  // namespace tolvar::test
