/*
 * Searches three places in order for the window module and loads each that is readable. It returns
 * the first entry found under the asked name, cast to the caller's function type.
 */
#include "app/program/window_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include "platform/program_folder.h"

namespace tolvar {

namespace {

constexpr char kModuleName[] = "libtolvar-window.so";

}  // namespace

void* LoadWindowModuleEntry(const char* name, std::string* why) {
  const std::string here = ExecutableFolder();
  // Order: beside the executable, then the install folder relative to it, then the build folder.
  const std::string places[] = {here + "/" + kModuleName,
                                here + "/../" + TOLVAR_MODULE_INSTALL_DIR + "/" + kModuleName,
                                std::string(TOLVAR_MODULE_BUILD_DIR) + "/" + kModuleName};
  std::string reasons;
  for (const std::string& path : places) {
    // An unreadable place adds no reason, so "is not installed" appears only when no place held a
    // readable module.
    if (access(path.c_str(), R_OK) != 0) continue;
    // Global: the module's references to the program's own code resolve here.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!module) {
      reasons += std::string(dlerror()) + "; ";
      continue;
    }
    // A module that loads but lacks the entry stays loaded, and the search goes on to the next
    // place.
    if (void* entry = dlsym(module, name)) return entry;
    reasons += path + " has no " + name + "; ";
  }
  if (why) *why = reasons.empty() ? std::string(kModuleName) + " is not installed" : reasons;
  return nullptr;
}

RunMainWindowFunction LoadMainWindow(std::string* why) {
  return reinterpret_cast<RunMainWindowFunction>(LoadWindowModuleEntry(kRunMainWindow, why));
}

RunStationWindowFunction LoadStationWindow(std::string* why) {
  return reinterpret_cast<RunStationWindowFunction>(LoadWindowModuleEntry(kRunStationWindow, why));
}

}  // namespace tolvar
