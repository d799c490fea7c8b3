#pragma once
// The built program run as its own process (the way a caller runs it)
// against the `virtual-scanner` program on a pseudo-terminal, in real time:
// a folder holding only the copied program and its files, a working folder
// elsewhere, the scanner's hook files and its record of what it received.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/package_writer.h"
#include "support/temp_files.h"

namespace tolvar {

namespace fs = std::filesystem;


constexpr int kCom = 10;
constexpr const char* kSettingsName = "TolvarMobileScannerFirmware_CFG.ini";

// A child process with its output in a file.
class Child {
 public:
  // Starts `argv` in `cwd` with `env` (NAME=value entries) in place of ours,
  // standard output to `out` and standard error to `err` (or to `errFd`).
  bool Start(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
             const std::string& out, const std::string& err, int errFd = -1) {
    const bool ownErr = errFd < 0;
    int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (ownErr) errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (outFd >= 0 && errFd >= 0) pid_ = test::StartChild(argv, cwd, env, outFd, errFd);
    if (outFd >= 0) close(outFd);
    if (ownErr && errFd >= 0) close(errFd);
    return pid_ > 0;
  }

  // The wait status once the child ended within `seconds`; nothing (and the
  // child killed) when it did not.
  std::optional<int> Wait(int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return status;
      }
      if (r < 0 || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
    return std::nullopt;
  }

  // Sends `sig` to the child.
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  void Terminate() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!Wait(10)) ADD_FAILURE() << "child did not end on SIGTERM";
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  ~Child() { Kill(); }

 private:
  pid_t pid_ = -1;
};

struct RunResult {
  int status = -1;  // wait status
  std::string out, err;
};

// A folder holding only the copied program and its files, a working
// directory elsewhere, the scanner's hook files and its record.
class ProgramRun : public ::testing::Test {
 public:
  void SetUp() override {
    prog = root.File("prog");
    cwd = root.File("cwd");
    tmp = root.File("tmp");
    rec = root.File("rec");
    for (const auto& d : {prog, cwd, tmp, rec}) fs::create_directory(d);
    fs::copy_file(TOLVAR_PROGRAM, prog + "/ZRVuzaradUZ");
    fs::permissions(prog + "/ZRVuzaradUZ", fs::perms::owner_all);
    serialComm = root.File("serialcomm");
    usbDevices = root.File("usb-devices");
  }
  void TearDown() override {
    scanner.Terminate();
    UnplugAll();
  }

  // Scanner `n` at USB port path 1-1.<n>, sharing the hook files with the
  // others plugged so; its pipe socket in the folder "pipes", its record in
  // "rec<n>".
  void Plug(int n, std::vector<std::string> flags) {
    const std::string at = "1-1." + std::to_string(n);
    const std::string record = root.File("rec" + std::to_string(n));
    fs::create_directories(record);
    fs::create_directories(root.File("pipes"));
    std::vector<std::string> argv = {TOLVAR_VIRTUAL_SCANNER, "--port", std::to_string(20 + n), "--usb-path", at,
                                     "--usb-serial", "usb" + std::to_string(n), "--serialcomm", serialComm,
                                     "--usb-devices", usbDevices, "--pipe", root.File("pipes/" + at), "--record",
                                     record};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto child = std::make_unique<Child>();
    const std::string out = root.File("scanner" + std::to_string(n) + ".out");
    ASSERT_TRUE(child->Start(argv, root.path(), {}, out, out + ".err"));
    for (int i = 0; i < 500 && test::LoadFileText(out).find("ready") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(test::LoadFileText(out).find("ready"), std::string::npos) << test::LoadFileText(out + ".err");
    plugged.push_back(std::move(child));
  }
  // Every plugged scanner stops (and writes its record).
  void UnplugAll() {
    for (auto& s : plugged) s->Terminate();
    plugged.clear();
  }
  // A file of plugged scanner `n`'s record.
  std::string Received(int n, const std::string& file) {
    return test::LoadFileText(root.File("rec" + std::to_string(n) + "/" + file));
  }

  void StartScanner(std::vector<std::string> flags) {
    std::vector<std::string> argv = {TOLVAR_VIRTUAL_SCANNER, "--port", std::to_string(kCom), "--serialcomm",
                                     serialComm, "--usb-devices", usbDevices, "--pipe", root.File("pipe.sock"),
                                     "--record", rec};
    argv.insert(argv.end(), flags.begin(), flags.end());
    ASSERT_TRUE(scanner.Start(argv, root.path(), {}, root.File("scanner.out"), root.File("scanner.err")));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (test::LoadFileText(root.File("scanner.out")).find("ready") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << test::LoadFileText(root.File("scanner.err"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // What the device received; read once it has stopped.
  std::string StopScanner() {
    scanner.Terminate();
    return test::LoadFileText(rec + "/summary.txt");
  }

  void WriteSettings(const std::string& file, const std::string& hardwareName = "KD6415") {
    std::string text = "[LAST_DEVICE]\r\nBaudrate=115200\r\nMirror=0\r\nHARDNAME=" + hardwareName +
                       "\r\nFILE=" + file + "\r\n";
    ASSERT_TRUE(test::SaveFileBytes(prog + "/" + kSettingsName, std::vector<uint8_t>(text.begin(), text.end())));
  }
  void WritePackage(const test::PackageWriter& writer) { ASSERT_TRUE(writer.WriteTo(prog + "/fw.kvx")); }

  // `errFd`: standard error goes there instead of into RunResult::err.
  RunResult Run(int seconds = 60, const std::string& switches = "-silent", std::vector<std::string> env = {},
                int errFd = -1) {
    return RunWith({switches}, seconds, std::move(env), errFd);
  }

  // The program with `args` after its path.
  RunResult RunWith(const std::vector<std::string>& args, int seconds = 60, std::vector<std::string> env = {},
                    int errFd = -1) {
    RunResult r;
    Child program;
    // The hooks, unless `env` names them itself.
    for (const std::string& entry : {"TOLVAR_SERIALCOMM=" + serialComm, "TOLVAR_USB_DEVICES=" + usbDevices,
                                     "TOLVAR_USB_PIPE=" + root.File("pipe.sock"), "TMPDIR=" + tmp,
                                     // every start registers its automation service file there
                                     "XDG_DATA_HOME=" + root.File("data")}) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool given = false;
      for (const std::string& e : env) given = given || e.compare(0, name.size(), name) == 0;
      if (!given) env.push_back(entry);
    }
    std::vector<std::string> argv = {prog + "/ZRVuzaradUZ"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(program.Start(argv, cwd, env, root.File("program.out"), root.File("program.err"), errFd));
    auto status = program.Wait(seconds);
    EXPECT_TRUE(status.has_value()) << "the program did not end within " << seconds << " s";
    r.status = status.value_or(-1);
    r.out = test::LoadFileText(root.File("program.out"));
    r.err = test::LoadFileText(root.File("program.err"));
    return r;
  }

  // Starts the program with `args` and leaves it running (for signals).
  void StartProgram(Child& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {prog + "/ZRVuzaradUZ"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(program.Start(argv, cwd,
                              {"TOLVAR_SERIALCOMM=" + serialComm, "TOLVAR_USB_DEVICES=" + usbDevices,
                               "TOLVAR_USB_PIPE=" + root.File("pipe.sock"), "TMPDIR=" + tmp,
                               "XDG_DATA_HOME=" + root.File("data")},
                              root.File("program.out"), root.File("program.err")));
  }
  // What the program wrote so far.
  std::string Out() { return test::LoadFileText(root.File("program.out")); }

  // The shell sees the code modulo 256; the last line gives it whole.
  static void ExpectExit(const RunResult& r, int code) {
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), code % 256) << r.out << r.err;
    std::string last = r.out;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_EQ(last, "Exit code: " + std::to_string(code));
  }

  // The program left nothing behind in its private temp folder or in the
  // working directory.
  void ExpectNoStrayFiles() {
    EXPECT_TRUE(fs::is_empty(tmp)) << "temp folder not cleaned";
    EXPECT_TRUE(fs::is_empty(cwd)) << "files written to the working directory";
  }

  std::vector<uint8_t> Recorded(int block) {
    return test::LoadFileBytes(rec + "/block" + std::to_string(block) + ".bin").value_or(std::vector<uint8_t>{});
  }

  test::ScratchFolder root;
  std::string prog, cwd, tmp, rec, serialComm, usbDevices;
  Child scanner;
  std::vector<std::unique_ptr<Child>> plugged;
};

}  // namespace tolvar
