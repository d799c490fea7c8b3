// Peak resident memory of a whole silent run of the program (ZRVuzaradUZ
// -silent) that sends a 64 MiB package, against the same run with a 1 MiB
// package. The program streams its blocks, so the two should differ by far
// less than the package: the goal is under 4 MiB.
//
// Each run copies the program into a folder of its own with a settings file
// and the package, and upgrades the `virtual-scanner` program, whose boot
// loader takes the data over the data-pipe socket (TOLVAR_USB_PIPE).
// Usage: bench_silent_run_memory [MiB ...]   (default: 1 64)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "package/crc32.h"
#include "package/package.h"
#include "support/child_process.h"

using tolvar::test::StartChildTo;


namespace {

namespace fs = std::filesystem;
constexpr size_t kMiB = 1024 * 1024;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A package of `total` bytes: one application block and the trailer,
// written a piece at a time.
bool WritePackage(const std::string& path, size_t total) {
  using namespace tolvar;
  const size_t blockBytes = total - sizeof(PackageTrailer);
  PackageTrailer t{};
  std::memcpy(t.magic, "kVEX", 4);
  std::strcpy(t.engine, "KD6415");
  std::strcpy(t.version, "3.07.001");
  t.entries[0].size = static_cast<int32_t>(blockBytes);
  std::memcpy(t.entries[0].name, "appl", 4);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<uint8_t> piece(kMiB);
  uint32_t x = 12345, crc = 0xFFFFFFFFu;
  bool ok = true;
  for (size_t done = 0; ok && done < blockBytes;) {
    size_t n = std::min(piece.size(), blockBytes - done);
    for (size_t i = 0; i < n; ++i) {
      x = x * 1103515245u + 12345u;
      piece[i] = static_cast<uint8_t>(x >> 16);
    }
    crc = Crc32Fold(crc, piece.data(), n);
    ok = std::fwrite(piece.data(), 1, n, f) == n;
    done += n;
  }
  t.crc = ~Crc32Fold(crc, &t, sizeof t);
  ok = ok && std::fwrite(&t, 1, sizeof t, f) == sizeof t;
  return std::fclose(f) == 0 && ok;
}

struct Run {
  bool ok = false;
  long peakKiB = 0;
  double seconds = 0;
};

Run SilentRun(const std::string& base, size_t packageBytes) {
  Run run;
  const std::string root = base + "/" + std::to_string(packageBytes / kMiB) + "MiB";
  const std::string prog = root + "/prog", tmp = root + "/tmp", rec = root + "/rec";
  for (const auto& d : {root, prog, tmp, rec}) fs::create_directories(d);
  fs::copy_file(TOLVAR_PROGRAM, prog + "/ZRVuzaradUZ", fs::copy_options::overwrite_existing);
  fs::permissions(prog + "/ZRVuzaradUZ", fs::perms::owner_all);
  if (!WritePackage(prog + "/fw.kvx", packageBytes)) return run;
  std::ofstream(prog + "/TolvarMobileScannerFirmware_CFG.ini", std::ios::binary)
      << "[LAST_DEVICE]\r\nBaudrate=115200\r\nMirror=0\r\nHARDNAME=KD6415\r\nFILE=fw.kvx\r\n";

  const std::string serialComm = root + "/serialcomm", usbDevices = root + "/usb-devices";
  const std::string socket = root + "/pipe.sock";
  // A KD6415 with firmware older than 3.06.044 takes its blocks over the
  // data pipe, where its boot loader waits.
  pid_t scanner = StartChildTo({TOLVAR_VIRTUAL_SCANNER, "--port", "10", "--serialcomm", serialComm, "--usb-devices",
                         usbDevices, "--pipe", socket, "--record", rec, "--loader", "command", "--usb-com",
                         "--loader-usb-mode", "pipe", "--id",
                         "TMS-SIM03 KD6415 Tolvar Mobile Scanner Firmware Ver: 3.05.001 Serial: SIM0000003",
                         "--new-version", "3.07.001"},
                        root, {}, root + "/scanner.out");
  if (scanner < 0) return run;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadText(root + "/scanner.out").find("ready") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(scanner, SIGKILL);
      waitpid(scanner, nullptr, 0);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto t0 = std::chrono::steady_clock::now();
  pid_t program = StartChildTo({prog + "/ZRVuzaradUZ", "-silent"}, root,
                        {"TOLVAR_SERIALCOMM=" + serialComm, "TOLVAR_USB_DEVICES=" + usbDevices,
                         "TOLVAR_USB_PIPE=" + socket, "TMPDIR=" + tmp},
                        root + "/program.out");
  int status = 0;
  struct rusage usage {};
  // The program's own figures, not the scanner's (which keeps every block).
  pid_t waited = program > 0 ? wait4(program, &status, 0, &usage) : -1;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  kill(scanner, SIGTERM);
  waitpid(scanner, nullptr, 0);

  const std::string out = ReadText(root + "/program.out");
  const bool exited300 = waited == program && WIFEXITED(status) && out.find("Exit code: 300") != std::string::npos;
  const std::string summary = ReadText(rec + "/summary.txt");
  const std::string expected = "bytes=" + std::to_string(packageBytes - sizeof(tolvar::PackageTrailer)) + " ";
  run.ok = exited300 && summary.find(expected) != std::string::npos;
  if (!run.ok) {
    std::fprintf(stderr, "run of %zu MiB failed:\n%s\n%s\n", packageBytes / kMiB, out.c_str(), summary.c_str());
  }
  run.peakKiB = usage.ru_maxrss;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::atol(argv[i])) * kMiB);
  if (sizes.empty()) sizes = {1 * kMiB, 64 * kMiB};

  const char* tmpdir = std::getenv("TMPDIR");
  std::string folderPattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/silent-run-memory.XXXXXX";
  std::vector<char> name(folderPattern.begin(), folderPattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return 1;
  const std::string base = name.data();

  std::vector<Run> runs;
  bool ok = true;
  for (size_t bytes : sizes) {
    Run run = SilentRun(base, bytes);
    std::printf("%4zu MiB package: peak resident %7.2f MiB, %6.1f s, %s\n", bytes / kMiB, run.peakKiB / 1024.0,
                run.seconds, run.ok ? "upgraded" : "FAILED");
    ok = ok && run.ok;
    runs.push_back(run);
  }
  if (runs.size() >= 2) {
    double difference = (runs.back().peakKiB - runs.front().peakKiB) / 1024.0;
    std::printf("difference (last - first): %.2f MiB (goal: under 4 MiB)\n", difference);
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return ok ? 0 : 1;
}
