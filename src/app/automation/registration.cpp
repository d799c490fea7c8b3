/*
 * Turns the automation switches of the command line into a start-up decision and keeps the
 * program's two session-bus files in step with it. HandleAutomationSwitches parses the switches.
 * It then either asks for the object to be served, removes the files, or writes them for the
 * running executable. Both paths hang off DataHome, which follows XDG_DATA_HOME. The service
 * file's Exec line is built in two passes: the program path is quoted for a shell-like split, then
 * escaped as a key file value. Each write goes to a temporary file in the same folder, is synced
 * and renamed, and is skipped when the file already holds the text.
 */
#include "app/automation/registration.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/program_folder.h"

namespace tolvar {
namespace {

// Folds case only for ASCII bytes; bytes of 128 and above must match exactly. So "EMBEDDING"
// equals "Embedding", while a non-ASCII letter never matches another case of itself.
bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y && !(x < 128 && y < 128 && std::tolower(x) == std::tolower(y))) return false;
  }
  return true;
}

// XDG_DATA_HOME counts only when it starts with '/'; an empty or relative value falls back to
// $HOME. An unset or empty HOME falls back to the password entry's home, and failing that to "/",
// which gives "//.local/share".
std::string DataHome() {
  const char* base = std::getenv("XDG_DATA_HOME");
  if (base && base[0] == '/') return base;
  const char* home = std::getenv("HOME");
  if (!home || !home[0]) {
    const passwd* user = getpwuid(getuid());
    home = user && user->pw_dir ? user->pw_dir : "/";
  }
  return std::string(home) + "/.local/share";
}

// The bus refuses a service file that is not UTF-8.
bool IsUtf8(std::string_view text) {
  // The lead byte fixes the number of continuation bytes and their payload bits. For example, C3
  // A9 gives extra 1 and code (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and so is
  // accepted.
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    // Rejects a sequence cut off by the end of the text: the last continuation byte sits at i +
    // extra, which must be below the size.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by the count of continuation bytes, so an overlong form such as C0 80 (code 0, below
    // 0x80) fails. Surrogates and codes above 0x10FFFF fail too.
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};  // shorter forms are invalid
    if (code < kLeast[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string Failure(const std::string& path) { return path + ": " + std::strerror(errno); }

// Creates every missing folder of `path` (mode 0700, as for any XDG folder).
bool MakeFolders(const std::string& path) {
  // Calls mkdir on every prefix that ends before a '/' and on the whole path. Starting at 1 skips
  // the empty prefix of an absolute path, so "/a/b" tries "/a" and then "/a/b". EEXIST also covers
  // an existing plain file, which is why the final stat checks for a folder.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (mkdir(path.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// Compares the whole file byte for byte; a missing or unreadable file counts as different, so it
// gets written.
bool HoldsText(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream current;
  current << in.rdbuf();
  return current.str() == text;
}

// The bus reads the service folder at any moment: it must see the old file or
// the new one, never half of one. The temporary name does not end in
// ".service", so the bus ignores it.
bool WriteFile(const std::string& path, const std::string& text, std::string* problem) {
  std::string folder = path.substr(0, path.rfind('/'));
  if (!MakeFolders(folder)) {
    if (problem) *problem = Failure(folder);
    return false;
  }
  if (HoldsText(path, text)) return true;
  // mkostemp creates the file with mode 0600 in the target folder, so the rename stays on one file
  // system. The fchmod below makes the file readable to the bus.
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    if (problem) *problem = Failure(path);
    return false;
  }
  bool ok = fchmod(fd, 0644) == 0;
  // Writes until every byte is out. EINTR retries; a zero or failed write stops the loop with ok
  // false.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // Closes even after a failure so the descriptor is never leaked; a failed close also fails the
  // write.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  // The reason is taken before unlink, so errno still belongs to the step that failed.
  if (!ok) {
    if (problem) *problem = Failure(path);
    unlink(temp.c_str());
  }
  return ok;
}

bool RemoveFile(const std::string& path, std::string* problem) {
  // A file already absent counts as removed.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  if (problem) *problem = Failure(path);
  return false;
}

}  // namespace

// Skips argv[0] and treats a null argument as empty. A lone "-" or "/" is too short to be a
// switch.
AutomationSwitches ParseAutomationSwitches(int argc, const char* const* argv) {
  AutomationSwitches switches;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
    std::string_view name = arg.substr(1);
    if (SameLetters(name, "Embedding")) {
      switches.embedding = true;
    } else if (SameLetters(name, "Automation")) {
      switches.automation = true;
    } else if (SameLetters(name, "Register") || SameLetters(name, "Regserver")) {
      switches.registration = RegistrationSwitch::Register;
    } else if (SameLetters(name, "Unregister") || SameLetters(name, "Unregserver")) {
      switches.registration = RegistrationSwitch::Unregister;
    }
  }
  return switches;
}

std::string InterfaceXml() {
  return std::string("  <interface name=\"") + kAutomationInterface + "\"/>\n";
}

std::string ServiceFilePath() {
  return DataHome() + "/dbus-1/services/" + kAutomationBusName + ".service";
}

std::string InterfaceFilePath() {
  return DataHome() + "/dbus-1/interfaces/" + kAutomationInterface + ".xml";
}

// An empty result tells RegisterAutomation to fail with the path in its message.
std::string ServiceFileText(const std::string& program) {
  if (program.empty() || !IsUtf8(program)) return {};
  // The bus splits Exec like a shell command line: the path goes in single
  // quotes, a quote in it as '\''.
  std::string command = "'";
  // For example, /opt/it's/run becomes '/opt/it'\''s/run' -Embedding.
  for (char c : program) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
  command += "' -Embedding";
  // ... after unescaping the line as a key file value.
  std::string exec;
  // The backslash of '\'' doubles here, so the key file's unescaping gives it back for the
  // shell-like split.
  for (char c : command) {
    switch (c) {
      case '\\': exec += "\\\\"; break;
      case '\n': exec += "\\n"; break;
      case '\r': exec += "\\r"; break;
      case '\t': exec += "\\t"; break;
      default: exec += c;
    }
  }
  return std::string("[D-BUS Service]\nName=") + kAutomationBusName + "\nExec=" + exec + "\n";
}

bool RegisterAutomation(const std::string& program, std::string* problem) {
  std::string service = ServiceFileText(program);
  if (service.empty()) {
    if (problem) *problem = "the program's path cannot go into a service file: " + program;
    return false;
  }
  std::string xml =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>\n" + InterfaceXml() + "</node>\n";
  // The interface file goes first; if it fails, the service file is not written.
  return WriteFile(InterfaceFilePath(), xml, problem) && WriteFile(ServiceFilePath(), service, problem);
}

bool UnregisterAutomation(std::string* problem) {
  // Tries both removals even when the first fails; `problem` then holds the last failure's reason.
  bool service = RemoveFile(ServiceFilePath(), problem);
  return RemoveFile(InterfaceFilePath(), problem) && service;
}

AutomationStart HandleAutomationSwitches(int argc, const char* const* argv) {
  AutomationSwitches switches = ParseAutomationSwitches(argc, argv);
  AutomationStart start;
  if (switches.embedding || switches.automation) {
    start.serve = true;
    return start;
  }
  std::string problem;
  bool done = switches.registration == RegistrationSwitch::Unregister
                  ? UnregisterAutomation(&problem)
                  : RegisterAutomation(ExecutablePath(), &problem);
  // A normal start also wrote the entries above, but ignores their outcome and prints nothing.
  if (switches.registration == RegistrationSwitch::None) return start;  // a normal start
  start.stop = true;
  if (!done) {
    std::fprintf(stderr, "Cannot %s the automation object: %s\n",
                 switches.registration == RegistrationSwitch::Register ? "register" : "unregister",
                 problem.c_str());
    start.exitCode = 1;
  }
  return start;
}

}  // namespace tolvar
