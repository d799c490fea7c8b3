/*
 * Asks logind over the system D-Bus for a block-mode sleep and shutdown inhibitor, which holds
 * while the returned descriptor stays open. Take keeps a duplicate in fd_, and Release closes it.
 */
#include "platform/inhibitor_lock.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace tolvar {

namespace {

constexpr const char* kWhat = "sleep:shutdown";
constexpr const char* kWho = "Tolvar Mobile Scanner firmware upgrade";
constexpr const char* kWhy = "A scanner firmware upgrade is running; interrupting it can leave the scanner unusable";
constexpr const char* kMode = "block";

// logind answers at once; a bus that does not must not hold FLASH for long.
constexpr uint64_t kCallTimeoutUsec = 2'000'000;

}  // namespace

bool InhibitorLock::Take() {
  // While Held() is true, Take sends nothing and succeeds.
  if (Held()) return true;
  sd_bus* bus = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::string failure;
  int fd = -1;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    failure = std::string("no system bus: ") + std::strerror(-r);
  } else {
    sd_bus_message* call = nullptr;
    r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "Inhibit");
    if (r >= 0) r = sd_bus_message_append(call, "ssss", kWhat, kWho, kWhy, kMode);
    if (r >= 0) r = sd_bus_call(bus, call, kCallTimeoutUsec, &error, &reply);
    sd_bus_message_unref(call);
    int received = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &received);
    // The reply owns the descriptor it carries.
    if (r >= 0) fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
    // The dup's errno becomes r, so the failure text below reports it.
    if (r >= 0 && fd < 0) r = -errno;
    // The call's bus error, by message or else by name, is preferred when set; otherwise r's errno
    // is described.
    if (r < 0) {
      failure = std::string("logind did not grant it: ") +
                (!sd_bus_error_is_set(&error) ? std::strerror(-r) : error.message ? error.message : error.name);
    }
  }
  // Reached on every path, so the reply, error and bus are freed whether or not the lock was
  // granted.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  if (fd < 0) {
    // told_ keeps the warning to one print however often Take fails.
    if (!told_) {
      std::fprintf(stderr, "Cannot keep the machine from sleeping during the upgrade (%s); going on without it.\n",
                   failure.c_str());
    }
    told_ = true;
    return false;
  }
  fd_ = fd;
  return true;
}

void InhibitorLock::Release() {
  // exchange leaves -1 behind, so a second Release closes nothing.
  int fd = fd_.exchange(-1);
  if (fd >= 0) close(fd);
}

}  // namespace tolvar
