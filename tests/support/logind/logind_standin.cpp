// logind-standin RECORD: stands in for logind's inhibitor locks on the bus
// that DBUS_SYSTEM_BUS_ADDRESS names. It owns org.freedesktop.login1 and
// answers org.freedesktop.login1.Manager.Inhibit (ssss -> h) on
// /org/freedesktop/login1 with the write end of a fresh pipe; when every
// copy of that end is closed, the lock is gone. RECORD gets one line a
// call, "inhibit <n> <signature> <what>|<who>|<why>|<mode>", and one a lock
// that goes, "release <n>". Prints "ready" once it owns the name; ends on
// SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string recordPath;
int locks = 0;

void Record(const std::string& line) {
  FILE* f = std::fopen(recordPath.c_str(), "a");
  if (!f) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

int OnLockClosed(sd_event_source* source, int fd, uint32_t, void* userdata) {
  Record("release " + std::to_string(reinterpret_cast<intptr_t>(userdata)));
  sd_event_source_disable_unref(source);
  close(fd);
  return 0;
}

int OnInhibit(sd_bus_message* m, void*, sd_bus_error*) {
  const char *what, *who, *why, *mode;
  int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
  if (r < 0) return r;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) < 0) return -errno;
  const intptr_t n = ++locks;
  Record("inhibit " + std::to_string(n) + " " + sd_bus_message_get_signature(m, 1) + " " + what + "|" + who +
         "|" + why + "|" + mode);
  // Only the caller's copy of the write end may keep the lock.
  r = sd_bus_reply_method_return(m, "h", ends[1]);
  close(ends[1]);
  if (r < 0) return r;
  sd_event_source* source = nullptr;
  return sd_event_add_io(sd_bus_get_event(sd_bus_message_get_bus(m)), &source, ends[0], EPOLLIN, OnLockClosed,
                         reinterpret_cast<void*>(n));
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int OnTerm(sd_event_source* source, const signalfd_siginfo*, void*) {
  return sd_event_exit(sd_event_source_get_event(source), 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: logind-standin RECORD\n");
    return 2;
  }
  recordPath = argv[1];
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);

  sd_event* event = nullptr;
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  int r = sd_event_default(&event);
  if (r >= 0) r = sd_event_add_signal(event, nullptr, SIGTERM, OnTerm, nullptr);
  if (r >= 0) r = sd_bus_open_system(&bus);
  if (r >= 0) r = sd_bus_attach_event(bus, event, 0);
  if (r >= 0) r = sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                           kManager, nullptr);
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
  if (r < 0) {
    std::fprintf(stderr, "logind-standin: %s\n", std::strerror(-r));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  r = sd_event_loop(event);
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
  sd_event_unref(event);
  return r < 0 ? 1 : 0;
}
