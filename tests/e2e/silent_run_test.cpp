// The built program run unattended ("-silent") as its own process against
// the `virtual-scanner` program on a pseudo-terminal, in real time: the exit
// code as a caller sees it, the last line, what the device received, and
// where the program keeps its files when it is copied alone into a folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program_run.h"
#include "support/package_writer.h"
#include "support/pty.h"
#include "support/system_bus.h"
#include "support/temp_files.h"


namespace tolvar {
namespace {

using test::PackageWriter;
using test::PatternBytes;

class SilentRunTest : public ProgramRun {};

TEST_F(SilentRunTest, SuccessSendsEveryBlockAndEndsWith300) {
  auto kern = PatternBytes(5000, 1), appl = PatternBytes(30000, 2);
  WritePackage(PackageWriter().Block("kern", kern).Block("appl", appl).Engine("KD6415").Version("3.07.001"));
  WriteSettings("fw.kvx");
  StartScanner({"--loader", "command", "--usb-com", "--expected-blocks", "2", "--new-version", "3.07.001"});
  test::PrivateSystemBus bus;  // with logind there to keep the machine awake
  ASSERT_TRUE(bus.Ok());

  RunResult r = Run();
  ExpectExit(r, 300);  // the shell sees 44
  EXPECT_TRUE(bus.WaitForRecord("release 1"));  // one lock over the whole job, closed at its end
  EXPECT_EQ(bus.Record().size(), 2u);
  std::string summary = StopScanner();
  EXPECT_NE(summary.find("blocks 2\n"), std::string::npos) << summary;
  EXPECT_EQ(Recorded(0), kern);
  EXPECT_EQ(Recorded(1), appl);
  EXPECT_NE(test::LoadFileText(rec + "/commands.txt").find("qdx0700150;\n"), std::string::npos);
  // The log pane's texts, as they came, on standard output.
  EXPECT_NE(r.out.find("==== Download completed successfully ===="), std::string::npos);
  EXPECT_NE(r.out.find("Now firmware version: \t3.07.001\n"), std::string::npos);
  EXPECT_NE(r.out.find("OK!\n>>>>Current Block Upgrade --- OK!<<<\n"), std::string::npos);

  // The program copied alone keeps its files in its own folder.
  EXPECT_NE(test::LoadFileText(prog + "/UpgradeLog.log").find("DOWNLOAD FINISHED(SUCCESSFUL)"), std::string::npos);
  EXPECT_EQ(test::LoadFileText(prog + "/" + kSettingsName),
            "[LAST_DEVICE]\r\nBaudrate=115200\r\nMirror=0\r\nHARDNAME=KD6415\r\nFILE=fw.kvx\r\n");
  ExpectNoStrayFiles();
}

TEST_F(SilentRunTest, ScannerThatNeverComesBackEndsWith220) {
  // The device leaves USB soon after its last block and stays away longer
  // than the program looks for it (1 s, then 31 scans 100 ms apart); on a
  // plain serial line the boot loader works meanwhile.
  auto appl = PatternBytes(8000, 3);
  WritePackage(PackageWriter().Block("appl", appl).Engine("KD6415").Version("3.07.001"));
  WriteSettings("fw.kvx");
  StartScanner({"--loader", "command", "--exit-grace", "100", "--restart-delay", "10", "--restart-absent", "6000"});

  RunResult r = Run();
  ExpectExit(r, 220);
  StopScanner();
  EXPECT_EQ(Recorded(0), appl);
  EXPECT_EQ(r.out.find("Scanner restarted successfully"), std::string::npos);
  EXPECT_EQ(test::LoadFileText(rec + "/commands.txt").find("qdx"), std::string::npos);
  ExpectNoStrayFiles();
}

TEST_F(SilentRunTest, ScannerThatComesBackWithoutAUsableAnswerEndsWith221) {
  auto appl = PatternBytes(8000, 4);
  WritePackage(PackageWriter().Block("appl", appl).Engine("KD6415").Version("3.07.001"));
  WriteSettings("fw.kvx");
  // After the upgrade its identification is too short to count.
  StartScanner({"--loader", "command", "--usb-com", "--new-id", "KD6415 v3"});

  RunResult r = Run();
  ExpectExit(r, 221);
  StopScanner();
  EXPECT_EQ(Recorded(0), appl);
  EXPECT_NE(r.out.find("Scanner restarted successfully"), std::string::npos);
  ExpectNoStrayFiles();
}

TEST_F(SilentRunTest, FailingBlockEndsWith211AndLaterBlocksAreNotSent) {
  auto kern = PatternBytes(5000, 5);
  WritePackage(
      PackageWriter().Block("kern", kern).Block("appl", PatternBytes(9000, 6)).Engine("KD6415").Version("3.07.001"));
  WriteSettings("fw.kvx");
  StartScanner({"--loader", "command", "--usb-com", "--expected-blocks", "2", "--refuse", "!FileType:appl"});

  RunResult r = Run();
  ExpectExit(r, 211);
  std::string summary = StopScanner();
  EXPECT_NE(summary.find("blocks 1\n"), std::string::npos) << summary;
  EXPECT_EQ(Recorded(0), kern);
  EXPECT_NE(r.out.find("----- UPGRADE BREAK -----"), std::string::npos);
  ExpectNoStrayFiles();
}

TEST_F(SilentRunTest, NoScannerOnUsbEndsWith101) {
  WritePackage(PackageWriter().Block("appl", PatternBytes(1000, 7)).Engine("KD6415"));
  WriteSettings("fw.kvx");
  StartScanner({"--loader", "command", "--usb-mode", "none"});

  RunResult r = Run();
  ExpectExit(r, 101);
  EXPECT_NE(r.out.find("Scanner is not connected.\n"), std::string::npos);
  EXPECT_EQ(StopScanner().find("blocks 1"), std::string::npos);
}

TEST_F(SilentRunTest, PortThatCannotBeOpenedEndsWith102) {
  ASSERT_TRUE(test::SaveFileBytes(serialComm, [] {
    std::string line = "\\Device\\com0com10\tCOM10\t/nonexistent/ttyTolvar\n";
    return std::vector<uint8_t>(line.begin(), line.end());
  }()));
  std::string usb = "usb#vid_5a7e&pid_4d12#sim0\n";
  ASSERT_TRUE(test::SaveFileBytes(usbDevices, std::vector<uint8_t>(usb.begin(), usb.end())));
  WriteSettings("fw.kvx");

  RunResult r = Run();
  ExpectExit(r, 102);
  // Why, beside the message: in the log (standard output) and on standard error.
  const std::string why =
      "/nonexistent/ttyTolvar is gone: there is no device behind it (the scanner was unplugged, or the port does "
      "not exist). Plug the scanner in and choose its port again.\n";
  EXPECT_NE(r.out.find("Can not open the com port.\n" + why), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
}

TEST_F(SilentRunTest, ClassicScannerIsUpgradedOnlyWithTheProxyLoaderFiles) {
  auto appl = PatternBytes(20000, 10);
  WritePackage(PackageWriter().Block("appl", appl).Engine("KD5310").Version("2.10.002"));
  WriteSettings("fw.kvx", "KD5310");
  StartScanner({"--loader", "classic", "--usb-com", "--new-version", "2.10.002"});

  // Without the maker's loader nothing reaches the device.
  RunResult r = Run();
  ExpectExit(r, 211);
  const std::string missing = "The proxy loader RomSST16.bin is not there.";
  EXPECT_NE(r.out.find(missing), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\nOpen File fail! Check " + prog + "/UpgradeLog.log!\n----- UPGRADE BREAK -----"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(test::LoadFileText(rec + "/commands.txt").find("~up"), std::string::npos);

  // With the stand-ins beside the program it goes through, and they are what
  // the device got.
  Child make;
  ASSERT_TRUE(make.Start({TOLVAR_VIRTUAL_SCANNER, "--make-loaders", prog}, cwd, {}, root.File("make.out"),
                         root.File("make.err")));
  auto made = make.Wait(10);
  ASSERT_TRUE(made.has_value() && WIFEXITED(*made) && WEXITSTATUS(*made) == 0) << test::LoadFileText(root.File("make.err"));
  r = Run();
  ExpectExit(r, 300);
  StopScanner();
  // The last frame is filled up beyond the block.
  auto got = Recorded(0);
  ASSERT_GE(got.size(), appl.size());
  EXPECT_TRUE(std::equal(appl.begin(), appl.end(), got.begin()));
  EXPECT_EQ(test::LoadFileBytes(rec + "/proxy0.bin"), test::LoadFileBytes(prog + "/RomSST16.bin"));
}

TEST_F(SilentRunTest, NoPortListedEndsWith102) {
  ASSERT_TRUE(test::SaveFileBytes(serialComm, {}));
  RunResult r = Run();
  ExpectExit(r, 102);
  EXPECT_NE(r.err.find("Do not find USB COM driver. Please install the Tolvar Mobile Scanner COM Driver First."),
            std::string::npos);
}

TEST_F(SilentRunTest, WithoutTheSilentSwitchAndWithoutADisplayItExplainsAndEndsWith2) {
  // "-Silent" is not the switch: this run wants the window.
  RunResult r = Run(10, "-Silent");
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 2);
  EXPECT_NE(r.err.find("no display"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-silent"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(cwd));
}

TEST_F(SilentRunTest, SilentRunOnADisplayShowsTheWindowAndEndsWith300) {
  auto appl = PatternBytes(9000, 9);
  WritePackage(PackageWriter().Block("appl", appl).Engine("KD6415").Version("3.07.001"));
  WriteSettings("fw.kvx");
  StartScanner({"--loader", "command", "--usb-com", "--new-version", "3.07.001"});

  // A desktop session has its runtime folder; without one Qt makes one in TMPDIR.
  const std::string runtime = root.File("runtime");
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  RunResult r = Run(60, "-silent",
                    {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime, "TOLVAR_WINDOW_TRACE=" + root.File("trace")});
  ExpectExit(r, 300);
  StopScanner();
  EXPECT_EQ(Recorded(0), appl);
  EXPECT_NE(r.out.find("==== Download completed successfully ===="), std::string::npos);
  // The window was shown and followed the job.
  std::string trace = test::LoadFileText(root.File("trace"));
  EXPECT_NE(trace.find("0 shown"), std::string::npos) << trace;
  EXPECT_NE(trace.find("1047 progress 100"), std::string::npos) << trace;
  ExpectNoStrayFiles();
}

// " 42%  1.2 KiB of <total>  11.5 KiB/s  2:31 left" ended by an erase to the
// end of the line: the progress line once rate and time left are known.
bool IsFullProgressLine(const std::string& line, const std::string& total) {
  const std::string erase = "\033[K";
  if (!line.ends_with(erase) || line.find("% ") == std::string::npos) return false;
  const std::string text = line.substr(0, line.size() - erase.size());
  int percent = 0, minutes = 0, seconds = 0, end = -1;
  double sent = 0, rate = 0;
  char sentUnit[8] = {}, rateUnit[8] = {};
  const std::string format = " %d%%  %lf %7s of " + total + "  %lf %7s  %d:%2d left%n";
  if (std::sscanf(text.c_str(), format.c_str(), &percent, &sent, sentUnit, &rate, rateUnit, &minutes, &seconds,
                  &end) != 7 ||
      end != static_cast<int>(text.size()) || text[0] != ' ') {
    return false;
  }
  const std::string units[] = {sentUnit, rateUnit};
  return (units[0] == "B" || units[0] == "KiB") && (units[1] == "B/s" || units[1] == "KiB/s") && percent <= 100 &&
         seconds < 60;
}

TEST_F(SilentRunTest, ProgressOnATerminalsStandardErrorLeavesStandardOutputAsItIs) {
  WritePackage(PackageWriter().Block("appl", PatternBytes(30000, 10)).Engine("KD6415").Version("3.07.001"));
  WriteSettings("fw.kvx");
  // Paced as a serial line the block takes seconds, so the line is drawn.
  const std::vector<std::string> flags = {"--loader", "command", "--usb-com", "--new-version", "3.07.001",
                                          "--pace",   "--final-wait", "200"};
  StartScanner(flags);
  RunResult toFile = Run();
  StopScanner();

  test::PtyPair terminal;
  ASSERT_TRUE(terminal.Ok());
  StartScanner(flags);
  RunResult toTerminal = Run(60, "-silent", {"TERM=xterm"}, terminal.SlaveFd());
  StopScanner();
  auto bytes = terminal.ReadMaster(1, 1000);
  const std::string screen(bytes.begin(), bytes.end());

  ExpectExit(toFile, 300);
  ExpectExit(toTerminal, 300);
  // The monitor's waiting dots count timer ticks, which a busy machine may
  // space out differently in the two runs: runs of dots compare as one.
  auto dotsAsOne = [](std::string text) {
    text.erase(std::unique(text.begin(), text.end(), [](char a, char b) { return a == '.' && b == '.'; }), text.end());
    return text;
  };
  EXPECT_EQ(dotsAsOne(toTerminal.out), dotsAsOne(toFile.out));
  EXPECT_EQ(toTerminal.out.find_first_of("\r\033"), std::string::npos);
  // Nothing of it where standard error is a file.
  EXPECT_EQ(toFile.err.find_first_of("\033%"), std::string::npos) << toFile.err;
  // On the terminal: the line redrawn in place, with rate and time left once
  // a second has passed, and erased at the end.
  bool drawn = false;
  for (size_t at = screen.find('\r'); at != std::string::npos && !drawn; at = screen.find('\r', at + 1)) {
    drawn = IsFullProgressLine(screen.substr(at + 1, screen.find('\r', at + 1) - at - 1), "29.3 KiB");
  }
  EXPECT_TRUE(drawn) << screen;
  EXPECT_TRUE(screen.ends_with("\r\033[K")) << screen;
}

TEST_F(SilentRunTest, DamagedPackageIsNeverSentAndEndsWith104) {
  WritePackage(PackageWriter().Block("appl", PatternBytes(8000, 8)).Engine("KD6415").Crc(0x0BADF00D));
  WriteSettings("fw.kvx");
  StartScanner({"--loader", "command", "--usb-com"});

  RunResult r = Run();
  ExpectExit(r, 104);
  EXPECT_NE(r.out.find("@ Check the file of firmware: it is damaged or cannot be unpacked!\n"), std::string::npos);
  StopScanner();
  EXPECT_FALSE(fs::exists(rec + "/block0.bin"));
  EXPECT_EQ(test::LoadFileText(rec + "/commands.txt").find("~up"), std::string::npos);  // no upgrade request either
  ExpectNoStrayFiles();
}

}  // namespace
}  // namespace tolvar
