// The station's wall time and memory: four text-command upgrades of 1 MiB
// over pseudo-terminals paced as 115200-baud serial lines, all at once by
// `ZRVuzaradUZ --station --count 4`, against the slowest of the same four
// run alone, one after the other, by `-silent --usb-path P`. The goals: the
// station within 1.15 times the slowest alone on 2 cores, and at most 6 MiB
// resident per run the station starts.
//
// Peaks: each alone run's from wait4; the station's and each of its runs'
// from /proc/<pid>/status (VmHWM, the high-water mark), with their private
// and proportional memory (smaps_rollup), read every 50 ms while they live.
// CPU: user + system of the program's side (the station with its runs, or
// the alone runs) and of the virtual scanners.
// Every measurement plugs fresh virtual scanners, each with its own record
// of what it received, which must be the whole block.
//
// Usage: bench_station_wall [KiB] [scanners]   (default: 1024 4)
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

using tolvar::test::StartChildTo;

namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double CpuSeconds(const struct rusage& u) {
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A line's figure ("VmHWM:   8124 kB") of a /proc file, 0 when it is gone.
long ProcKiB(const std::string& file, const char* key) {
  std::ifstream in(file);
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

// What a process holds, in KiB. The resident figure counts every page of
// the shared libraries it touched, which every run and the station share;
// its own (private) pages and its proportional share tell what each one
// more costs.
struct Memory {
  long hwm = 0;      // VmHWM: the peak resident set
  long privat = 0;   // Private_Clean + Private_Dirty, sampled
  long pss = 0;      // proportional set size, sampled
  void Take(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    hwm = std::max(hwm, ProcKiB(proc + "/status", "VmHWM"));
    const std::string rollup = proc + "/smaps_rollup";
    privat = std::max(privat, ProcKiB(rollup, "Private_Clean") + ProcKiB(rollup, "Private_Dirty"));
    pss = std::max(pss, ProcKiB(rollup, "Pss"));
  }
};

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // "pid (name) state ppid ...": the name may hold spaces, so after ')'.
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// Samples the high-water marks of a process and its children while it runs.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid) : pid_(pid), thread_([this] { Watch(); }) {}
  ~PeakWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const Memory& Own() const { return own_; }
  const std::map<pid_t, Memory>& Children() const { return children_; }

 private:
  void Watch() {
    while (!stop_) {
      own_.Take(pid_);
      for (pid_t child : ChildrenOf(pid_)) children_[child].Take(child);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  pid_t pid_;
  std::atomic<bool> stop_{false};
  Memory own_;
  std::map<pid_t, Memory> children_;
  std::thread thread_;
};

struct Bench {
  std::string base, program, scanner, firmware;
  size_t blockBytes = 0;
};

// Virtual scanners at 1-1.<n>, sharing the hook files under `root`.
class Scanners {
 public:
  Scanners(const Bench& b, std::string root) : bench_(b), root_(std::move(root)) {
    fs::create_directories(root_ + "/pipes");
  }
  ~Scanners() { Unplug(); }

  bool Plug(int n) {
    const std::string at = "1-1." + std::to_string(n), rec = Record(n);
    fs::create_directories(rec);
    const std::string out = root_ + "/scanner" + std::to_string(n) + ".out";
    const pid_t pid =
        StartChildTo({bench_.scanner, "--port", std::to_string(20 + n), "--usb-path", at, "--usb-serial",
               "usb" + std::to_string(n), "--serialcomm", root_ + "/serialcomm", "--usb-devices",
               root_ + "/usb-devices", "--pipe", root_ + "/pipes/" + at, "--record", rec, "--loader", "command",
               "--usb-com", "--pace", "--new-version", "3.08.002", "--id",
               "TMS KD6415 Tolvar Mobile Scanner Firmware Ver: 3.06.050 Serial: BENCH" + std::to_string(n)},
              root_, {}, out);
    if (pid < 0) return false;
    pids_.push_back(pid);
    for (int i = 0; i < 500; ++i) {
      if (ReadText(out).find("ready") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Stops them; their CPU seconds.
  double Unplug() {
    double cpu = 0;
    for (pid_t pid : pids_) {
      kill(pid, SIGTERM);
      struct rusage u {};
      wait4(pid, nullptr, 0, &u);
      cpu += CpuSeconds(u);
    }
    pids_.clear();
    return cpu;
  }
  // Scanner n received the whole block.
  bool Whole(int n) const {
    return ReadText(Record(n) + "/summary.txt").find("bytes=" + std::to_string(bench_.blockBytes) + " ") !=
           std::string::npos;
  }
  std::vector<std::string> Env() const {
    return {"TOLVAR_SERIALCOMM=" + root_ + "/serialcomm", "TOLVAR_USB_DEVICES=" + root_ + "/usb-devices",
            "TOLVAR_USB_PIPE=" + root_ + "/pipes", "TMPDIR=" + root_ + "/tmp", "XDG_DATA_HOME=" + root_ + "/data",
            "XDG_STATE_HOME=" + root_ + "/state", "XDG_CONFIG_HOME=" + root_ + "/config"};
  }
  const std::string& Root() const { return root_; }

 private:
  std::string Record(int n) const { return root_ + "/rec" + std::to_string(n); }

  const Bench& bench_;
  std::string root_;
  std::vector<pid_t> pids_;
};

struct Measure {
  bool ok = false;
  double seconds = 0, programCpu = 0, scannerCpu = 0;
  long peakKiB = 0;             // the alone run's (wait4)
  Memory station;               // the station's own
  std::vector<Memory> children;  // the station's runs
};

Measure Alone(const Bench& b, int n) {
  Measure m;
  Scanners scanners(b, b.base + "/alone" + std::to_string(n));
  fs::create_directories(scanners.Root() + "/tmp");
  if (!scanners.Plug(n)) return m;
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<std::string> argv = {b.program, "-silent", "--usb-path", "1-1." + std::to_string(n),
                                         "--firmware", b.firmware};
  const pid_t run = StartChildTo(argv, scanners.Root(), scanners.Env(), scanners.Root() + "/program.out");
  int status = 0;
  struct rusage u {};
  const bool waited = run > 0 && wait4(run, &status, 0, &u) == run;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.programCpu = CpuSeconds(u);
  m.peakKiB = u.ru_maxrss;
  m.scannerCpu = scanners.Unplug();
  m.ok = waited && WIFEXITED(status) && WEXITSTATUS(status) == 300 % 256 && scanners.Whole(n);
  if (!m.ok) std::fprintf(stderr, "alone run %d failed:\n%s\n", n, ReadText(scanners.Root() + "/program.out").c_str());
  return m;
}

Measure Station(const Bench& b, int count) {
  Measure m;
  Scanners scanners(b, b.base + "/station");
  fs::create_directories(scanners.Root() + "/tmp");
  for (int n = 1; n <= count; ++n) {
    if (!scanners.Plug(n)) return m;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<std::string> argv = {b.program, "--station", "--firmware", b.firmware, "--count",
                                         std::to_string(count)};
  const pid_t station = StartChildTo(argv, scanners.Root(), scanners.Env(), scanners.Root() + "/program.out");
  if (station < 0) return m;
  PeakWatch watch(station);
  int status = 0;
  struct rusage u {};
  const bool waited = wait4(station, &status, 0, &u) == station;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  watch.Stop();
  m.programCpu = CpuSeconds(u);  // the station with the runs it waited for
  m.station = watch.Own();
  for (const auto& [pid, memory] : watch.Children()) m.children.push_back(memory);
  m.scannerCpu = scanners.Unplug();
  m.ok = waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  for (int n = 1; n <= count; ++n) m.ok = m.ok && scanners.Whole(n);
  if (!m.ok) std::fprintf(stderr, "station failed:\n%s\n", ReadText(scanners.Root() + "/program.out").c_str());
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const long kib = argc > 1 ? std::atol(argv[1]) : 1024;
  const int count = argc > 2 ? std::atoi(argv[2]) : 4;
  if (kib <= 0 || count <= 0 || count > 9) {
    std::fprintf(stderr, "usage: bench_station_wall [KiB] [scanners 1-9]\n");
    return 2;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/station-wall.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return 1;

  Bench b;
  b.base = name.data();
  b.blockBytes = static_cast<size_t>(kib) * 1024;
  // The program from a folder of its own, as installed programs are.
  fs::create_directories(b.base + "/prog");
  b.program = b.base + "/prog/ZRVuzaradUZ";
  fs::copy_file(TOLVAR_PROGRAM, b.program);
  fs::permissions(b.program, fs::perms::owner_all);
  b.scanner = TOLVAR_VIRTUAL_SCANNER;
  b.firmware = b.base + "/prog/fw.kvx";
  const std::string make = "'" + b.scanner + "' --make-package '" + b.firmware +
                           "' --engine KD6415 --version 3.08.002 --blocks appl:" + std::to_string(b.blockBytes) +
                           " >/dev/null";
  if (std::system(make.c_str()) != 0) return 1;

  std::printf("%d text-command upgrades of %ld KiB over paced 115200-baud ptys, %u cores\n", count, kib,
              std::thread::hardware_concurrency());
  bool ok = true;
  double slowest = 0;
  long alonePeak = 0;
  for (int n = 1; n <= count; ++n) {
    const Measure m = Alone(b, n);
    std::printf("alone %d:  %7.1f s wall, program %5.1f s CPU, scanner %5.1f s CPU, peak %5.2f MiB, %s\n", n,
                m.seconds, m.programCpu, m.scannerCpu, m.peakKiB / 1024.0, m.ok ? "upgraded" : "FAILED");
    std::fflush(stdout);
    ok = ok && m.ok;
    slowest = std::max(slowest, m.seconds);
    alonePeak = std::max(alonePeak, m.peakKiB);
  }
  const Measure s = Station(b, count);
  std::printf("station:  %7.1f s wall, station+runs %5.1f s CPU, scanners %5.1f s CPU, %s\n", s.seconds,
              s.programCpu, s.scannerCpu, s.ok ? "all upgraded" : "FAILED");
  auto show = [](const char* who, const Memory& m) {
    std::printf("%-9s peak resident %5.2f MiB, private %5.2f MiB, proportional %5.2f MiB\n", who, m.hwm / 1024.0,
                m.privat / 1024.0, m.pss / 1024.0);
  };
  show("station:", s.station);
  long childMax = 0;
  for (const Memory& m : s.children) {
    show("its run:", m);
    childMax = std::max(childMax, m.hwm);
  }
  const double ratio = slowest > 0 ? s.seconds / slowest : 0;
  std::printf("wall ratio station / slowest alone: %.3f (goal <= 1.15)\n", ratio);
  std::printf("largest peak resident of a station's run: %.2f MiB (goal <= 6 MiB); of an alone run: %.2f MiB\n",
              childMax / 1024.0, alonePeak / 1024.0);
  ok = ok && s.ok;
  std::error_code ec;
  fs::remove_all(b.base, ec);
  return ok ? 0 : 1;
}
