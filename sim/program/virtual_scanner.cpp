// virtual-scanner: a scanner on a pseudo-terminal (and on the data-pipe
// socket) for running the upgrade program without hardware. Prints the
// environment the program needs, runs until SIGTERM or SIGINT.
#include <getopt.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/adapters/pty_adapter.h"
#include "sim/adapters/socket_adapter.h"
#include "sim/stand_in_loaders.h"
#include "sim/virtual_scanner.h"

namespace tolvar::sim {
// make_package.cpp: "--make-package FILE ..." writes a sample package.
int MakePackageMain(int argc, char** argv);
}  // namespace tolvar::sim

namespace {

using tolvar::sim::LoaderKind;
using tolvar::sim::ScannerConfig;

// Written only by the signal handlers below and polled by the main loop every 10 ms, so each flag
// is a volatile sig_atomic_t.
volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t unplugRequested = 0;
volatile sig_atomic_t plugRequested = 0;

// The handlers only raise flags; unplugging, plugging in and stopping happen in the main loop,
// outside signal context.
void OnSignal(int) { stopRequested = 1; }
void OnUnplug(int) { unplugRequested = 1; }
void OnPlugIn(int) { plugRequested = 1; }

const char kUsage[] =
    "Usage: virtual-scanner [options]\n"
    "A virtual scanner on a pseudo-terminal and on the data-pipe socket.\n"
    "Prints TOLVAR_SERIALCOMM=, TOLVAR_USB_DEVICES= and TOLVAR_USB_PIPE= lines to use,\n"
    "then runs until SIGTERM or SIGINT. SIGUSR1 unplugs the scanner (its port and USB\n"
    "device go), SIGUSR2 plugs it in again: it powers on in its application, or in its\n"
    "boot loader when an upgrade had begun to replace the application.\n"
    "\n"
    "Where:\n"
    "  --port N                COM number of the pseudo-terminal (default 10)\n"
    "  --serialcomm FILE       serial-port map file to write (default: in a private temp folder)\n"
    "  --usb-devices FILE      USB device list file to keep up to date (default: temp folder)\n"
    "  --pipe PATH             data-pipe socket path (default: temp folder)\n"
    "  --usb-path P            where it is plugged in (e.g. 1-1.3): its lines in the two files\n"
    "                          carry P, and it shares the files with other scanners\n"
    "  --usb-serial TEXT       its USB serial number, the device path's last part (default sim0)\n"
    "  --record DIR            write each received block to DIR/block<N>.bin, the proxy\n"
    "                          loaders to DIR/proxy<N>.bin, DIR/summary.txt and DIR/commands.txt;\n"
    "                          at the end every byte received as DIR/received.bin\n"
    "Device:\n"
    "  --loader KIND           classic | command | usbv1 (default classic)\n"
    "  --start-in-loader       power on in the boot loader\n"
    "  --usb-com               the port is the USB virtual COM port: rates are ignored\n"
    "  --usb-mode MODE         the application's USB mode: com | pipe | hid | none (default com)\n"
    "  --loader-usb-mode MODE  the boot loaders' USB mode (default: the application's)\n"
    "  --id TEXT               identification text\n"
    "  --new-version TEXT      version shown after the upgrade (8 characters after \"Firmware Ver: \")\n"
    "  --new-id TEXT           whole identification text after the upgrade\n"
    "  --expected-blocks N     blocks that complete the firmware (default 1)\n"
    "  --app-rates LIST        rates the application answers at, comma-separated (default 115200)\n"
    "  --upgrade-answer A      answer to \"~upGrade~\": ack | ignore | nak (default ack)\n"
    "  --os-ver TEXT, --boot-ver TEXT, --hard-ver TEXT   text-command loader answers\n"
    "  --bang-first            the text-command boot ROM answers '!' before '<'\n"
    "  --v1-bang-first         the USB V1 loader sends '!' before '<'\n"
    "  --lt-directly           the classic boot ROM answers the probe with '<' at once\n"
    "  --no-big-frame          the proxy loader does not answer '%'\n"
    "Timing (ms):\n"
    "  --pace                  pace bytes as a serial line (10 bits a byte)\n"
    "  --pace-baud N           rate for pacing lines without a rate (default 115200)\n"
    "  --reply-delay MS        processing delay of every answer (default 1)\n"
    "  --restart-delay MS      acknowledged request until the USB device vanishes (default 100)\n"
    "  --restart-absent MS     USB device absent while restarting (default 500)\n"
    "  --exit-grace MS         \"@Exit\" until the loader restarts (default 600)\n"
    "  --qdx-delay MS          default-setting command until HID mode (default 100)\n"
    "  --lt-delay MS           classic boot ROM: '!' until '<' (default 50)\n"
    "  --erase-ms MS, --erase-period MS, --program-ms MS   classic flashing (1500, 500, 1000)\n"
    "  --final-wait MS, --final-period MS   text-command final wait and its '*' period (1000, 400)\n"
    "  --v1-dollars N, --v1-dollar-period MS   USB V1 configuration '$' (3, 300)\n"
    "Faults:\n"
    "  --chatter               the port sends bytes without end\n"
    "  --reject-frame K        answer frame K (0-based) as damaged...\n"
    "  --reject-times N        ...this many times\n"
    "  --abort-frame K         USB V1: answer packet K with 0x04\n"
    "  --silent-at STEP        fall silent at a step\n"
    "  --gone-at STEP          disappear at a step (the port closes)\n"
    "  --stray-at STEP         send stray bytes before the answers of a step (\"all\": every answer)\n"
    "  --stray-bytes HEX       the stray bytes, e.g. 3c00 (default 00)\n"
    "  --corrupt-reply PREFIX  command replies to texts with this prefix carry a wrong CRC\n"
    "  --refuse PREFIX         commands with this prefix are refused...\n"
    "  --refuse-status TEXT    ...with this status (default 1)\n"
    "  --never-finish          text-command loader: '*' for ever after the last frame\n"
    "  --loader-extra-rates L  rates a boot loader also answers at\n"
    "Steps: probe ident upgrade rom proxy percent handshake echo frame frame:K erase program\n"
    "       command command:<prefix> final v1dictate v1ready v1param v1data v1data:K v1config qdx\n"
    "  --help                  this text\n"
    "Or: virtual-scanner --make-package FILE [--engine TEXT] [--version TEXT] [--blocks LIST]\n"
    "                          writes a sample firmware package and exits\n"
    "Or: virtual-scanner --make-loaders DIR\n"
    "                          writes stand-ins for the proxy loaders RomSST16.bin and\n"
    "                          7312SST-D.bin into the folder DIR and exits\n";

// The whole string must be a decimal number from -1 to 100,000,000: "12x" is refused by the end
// check, and a value too large for long is clamped by strtol and then refused by the range test.
bool ParseInt(const char* s, int& out) {
  if (s == nullptr || *s == '\0') return false;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (*end != '\0' || v < -1 || v > 100'000'000) return false;
  out = static_cast<int>(v);
  return true;
}

// Every item must be a positive number, so "9600,,115200" fails on its empty item; duplicates
// collapse in the set, e.g. "9600,9600" gives {9600}, and an empty argument is refused.
bool ParseRates(const char* s, std::set<int>& out) {
  out.clear();
  std::stringstream in(s == nullptr ? "" : s);
  std::string item;
  while (std::getline(in, item, ',')) {
    int v = 0;
    if (!ParseInt(item.c_str(), v) || v <= 0) return false;
    out.insert(v);
  }
  return !out.empty();
}

// Two hex digits make one byte, e.g. "3c00" gives {0x3C, 0x00}; an odd length or a pair with a
// non-hex character is refused, and out is cleared first, so it is empty after an early failure.
bool ParseHex(const char* s, std::vector<uint8_t>& out) {
  out.clear();
  std::string t = s == nullptr ? "" : s;
  if (t.empty() || t.size() % 2 != 0) return false;
  for (size_t i = 0; i < t.size(); i += 2) {
    char* end = nullptr;
    std::string pair = t.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// On an unknown word out keeps its previous value and false is returned.
bool ParseMode(const char* s, int& out) {
  std::string t = s == nullptr ? "" : s;
  if (t == "com") out = tolvar::sim::kUsbCom;
  else if (t == "pipe") out = tolvar::sim::kUsbPipe;
  else if (t == "hid") out = tolvar::sim::kUsbHid;
  else if (t == "none") out = tolvar::sim::kUsbAbsent;
  else return false;
  return true;
}

// Keeps each command on one line of commands.txt and fileType inside its quotes in summary.txt:
// backslash, quote, CR, LF and tab get backslash escapes, and any other byte outside 0x20 to 0x7E
// becomes \xHH, e.g. 0x05 becomes "\x05".
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// "?" is returned only for a value outside the three enumerators.
const char* LoaderName(LoaderKind k) {
  switch (k) {
    case LoaderKind::Classic: return "classic";
    case LoaderKind::Command: return "command";
    case LoaderKind::UsbV1: return "usbv1";
  }
  return "?";
}

bool WriteBinary(const std::string& path, const std::vector<uint8_t>& data) {
  return tolvar::sim::WriteFileAtomically(path, std::string(data.begin(), data.end()));
}

// Writes what the device received so far; files of earlier blocks are kept.
void Record(const std::string& dir, tolvar::sim::VirtualScanner& scanner, size_t& blocksWritten,
            size_t& proxiesWritten, size_t& commandsWritten) {
  // Snapshots of the scanner's lists are taken first, and if no count has grown since the last
  // call, no file is touched.
  auto blocks = scanner.Blocks();
  auto proxies = scanner.ProxyLoaders();
  auto commands = scanner.Commands();
  if (blocks.size() == blocksWritten && proxies.size() == proxiesWritten && commands.size() == commandsWritten) {
    return;
  }
  // Only blocks and proxy loaders with an index at or past the counts already written get a new
  // file; files of earlier ones stay as they are.
  for (size_t i = blocksWritten; i < blocks.size(); ++i) {
    WriteBinary(dir + "/block" + std::to_string(i) + ".bin", blocks[i].data);
  }
  for (size_t i = proxiesWritten; i < proxies.size(); ++i) {
    WriteBinary(dir + "/proxy" + std::to_string(i) + ".bin", proxies[i]);
  }
  // summary.txt and commands.txt are rebuilt in full on each change, since block counts, restarts
  // and state can all change between calls.
  std::string summary = "blocks " + std::to_string(blocks.size()) + "\n";
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    summary += "block " + std::to_string(i) + " loader=" + LoaderName(b.loader) +
               " address=" + std::to_string(b.address) + " frameSize=" + std::to_string(b.frameSize) +
               " frames=" + std::to_string(b.frames) + " length=" + std::to_string(b.announcedLength) +
               " bytes=" + std::to_string(b.data.size()) + " rejected=" + std::to_string(b.rejected) +
               " fileType=\"" + Escape(b.fileType) + "\" file=block" + std::to_string(i) + ".bin\n";
  }
  summary += "proxies " + std::to_string(proxies.size()) + "\n";
  summary += "restarts " + std::to_string(scanner.Restarts()) + "\n";
  summary += "state " + scanner.State() + "\n";
  tolvar::sim::WriteFileAtomically(dir + "/summary.txt", summary);
  std::string lines;
  for (const auto& c : commands) lines += Escape(c) + "\n";
  tolvar::sim::WriteFileAtomically(dir + "/commands.txt", lines);
  // The counts advance only after every file is written, so the next call starts at the first
  // entry not yet seen.
  blocksWritten = blocks.size();
  proxiesWritten = proxies.size();
  commandsWritten = commands.size();
}

// "--make-loaders DIR": the stand-ins for the maker's proxy loaders.
int MakeLoadersMain(int argc, char** argv) {
  // Exactly three words are accepted: the program, "--make-loaders" and DIR.
  if (argc != 3) {
    std::fputs("Usage: virtual-scanner --make-loaders DIR\n", stderr);
    return 2;
  }
  std::string error;
  if (!tolvar::sim::WriteStandInLoaders(argv[2], &error)) {
    std::fprintf(stderr, "virtual-scanner: %s\n", error.c_str());
    return 1;
  }
  std::printf("virtual-scanner: wrote the stand-in proxy loaders %s and %s into %s\n",
              tolvar::sim::kStandInLoaderNames[0], tolvar::sim::kStandInLoaderNames[1], argv[2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Both modes are picked only by the very first argument and return before any option parsing,
  // device or file is set up.
  if (argc > 1 && std::strcmp(argv[1], "--make-package") == 0) return tolvar::sim::MakePackageMain(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--make-loaders") == 0) return MakeLoadersMain(argc, argv);
  ScannerConfig config;
  int port = 10;
  std::string serialComm, usbDevices, pipePath, recordDir, usbPath, usbSerial = "sim0";

  // Option codes start at 1000, above every character value, so they cannot clash with the '?'
  // that getopt_long returns for an unknown option or a missing value.
  enum {
    kPort = 1000, kSerialComm, kUsbDevices, kPipe, kUsbPath, kUsbSerial, kRecord, kLoader, kStartInLoader, kUsbCom, kUsbMode,
    kLoaderUsbMode, kId, kNewVersion, kNewId, kExpectedBlocks, kAppRates, kUpgradeAnswer, kOsVer, kBootVer,
    kHardVer, kBangFirst, kV1BangFirst, kLtDirectly, kNoBigFrame, kPace, kPaceBaud, kReplyDelay,
    kRestartDelay, kRestartAbsent, kExitGrace, kQdxDelay, kLtDelay, kEraseMs, kErasePeriod, kProgramMs,
    kFinalWait, kFinalPeriod, kV1Dollars, kV1DollarPeriod, kChatter, kRejectFrame, kRejectTimes,
    kAbortFrame, kSilentAt, kGoneAt, kStrayAt, kStrayBytes, kCorruptReply, kRefuse, kRefuseStatus,
    kNeverFinish, kLoaderExtraRates, kHelp,
  };
  // The short-option string is empty, so only these long forms are recognised; the all-null entry
  // ends the table as getopt_long requires.
  static const option kOptions[] = {
      {"port", required_argument, nullptr, kPort},
      {"serialcomm", required_argument, nullptr, kSerialComm},
      {"usb-devices", required_argument, nullptr, kUsbDevices},
      {"usb-path", required_argument, nullptr, kUsbPath},
      {"usb-serial", required_argument, nullptr, kUsbSerial},
      {"pipe", required_argument, nullptr, kPipe},
      {"record", required_argument, nullptr, kRecord},
      {"loader", required_argument, nullptr, kLoader},
      {"start-in-loader", no_argument, nullptr, kStartInLoader},
      {"usb-com", no_argument, nullptr, kUsbCom},
      {"usb-mode", required_argument, nullptr, kUsbMode},
      {"loader-usb-mode", required_argument, nullptr, kLoaderUsbMode},
      {"id", required_argument, nullptr, kId},
      {"new-version", required_argument, nullptr, kNewVersion},
      {"new-id", required_argument, nullptr, kNewId},
      {"expected-blocks", required_argument, nullptr, kExpectedBlocks},
      {"app-rates", required_argument, nullptr, kAppRates},
      {"upgrade-answer", required_argument, nullptr, kUpgradeAnswer},
      {"os-ver", required_argument, nullptr, kOsVer},
      {"boot-ver", required_argument, nullptr, kBootVer},
      {"hard-ver", required_argument, nullptr, kHardVer},
      {"bang-first", no_argument, nullptr, kBangFirst},
      {"v1-bang-first", no_argument, nullptr, kV1BangFirst},
      {"lt-directly", no_argument, nullptr, kLtDirectly},
      {"no-big-frame", no_argument, nullptr, kNoBigFrame},
      {"pace", no_argument, nullptr, kPace},
      {"pace-baud", required_argument, nullptr, kPaceBaud},
      {"reply-delay", required_argument, nullptr, kReplyDelay},
      {"restart-delay", required_argument, nullptr, kRestartDelay},
      {"restart-absent", required_argument, nullptr, kRestartAbsent},
      {"exit-grace", required_argument, nullptr, kExitGrace},
      {"qdx-delay", required_argument, nullptr, kQdxDelay},
      {"lt-delay", required_argument, nullptr, kLtDelay},
      {"erase-ms", required_argument, nullptr, kEraseMs},
      {"erase-period", required_argument, nullptr, kErasePeriod},
      {"program-ms", required_argument, nullptr, kProgramMs},
      {"final-wait", required_argument, nullptr, kFinalWait},
      {"final-period", required_argument, nullptr, kFinalPeriod},
      {"v1-dollars", required_argument, nullptr, kV1Dollars},
      {"v1-dollar-period", required_argument, nullptr, kV1DollarPeriod},
      {"chatter", no_argument, nullptr, kChatter},
      {"reject-frame", required_argument, nullptr, kRejectFrame},
      {"reject-times", required_argument, nullptr, kRejectTimes},
      {"abort-frame", required_argument, nullptr, kAbortFrame},
      {"silent-at", required_argument, nullptr, kSilentAt},
      {"gone-at", required_argument, nullptr, kGoneAt},
      {"stray-at", required_argument, nullptr, kStrayAt},
      {"stray-bytes", required_argument, nullptr, kStrayBytes},
      {"corrupt-reply", required_argument, nullptr, kCorruptReply},
      {"refuse", required_argument, nullptr, kRefuse},
      {"refuse-status", required_argument, nullptr, kRefuseStatus},
      {"never-finish", no_argument, nullptr, kNeverFinish},
      {"loader-extra-rates", required_argument, nullptr, kLoaderExtraRates},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };

  // Reports the flag and its raw value, then the usage text, and yields exit code 2 for main to
  // return.
  auto bad = [&](const char* flag) {
    std::fprintf(stderr, "virtual-scanner: bad value for --%s: %s\n", flag, optarg ? optarg : "");
    std::fputs(kUsage, stderr);
    return 2;
  };
  int opt;
  int index = 0;
  while ((opt = getopt_long(argc, argv, "", kOptions, &index)) != -1) {
    // index is used only after a recognised option; the default case returns before name is read.
    const char* name = kOptions[index].name;
    bool ok = true;
    switch (opt) {
      // The port must be positive, even though ParseInt alone would accept -1 and 0.
      case kPort: ok = ParseInt(optarg, port) && port > 0; break;
      case kSerialComm: serialComm = optarg; break;
      case kUsbDevices: usbDevices = optarg; break;
      case kUsbPath: usbPath = optarg; break;
      case kUsbSerial: usbSerial = optarg; break;
      case kPipe: pipePath = optarg; break;
      case kRecord: recordDir = optarg; break;
      case kLoader: {
        std::string k = optarg;
        if (k == "classic") config.loader = LoaderKind::Classic;
        else if (k == "command") config.loader = LoaderKind::Command;
        else if (k == "usbv1") config.loader = LoaderKind::UsbV1;
        else ok = false;
        break;
      }
      case kStartInLoader: config.startInLoader = true; break;
      case kUsbCom: config.usbComPort = true; break;
      case kUsbMode: ok = ParseMode(optarg, config.usbMode); break;
      case kLoaderUsbMode: ok = ParseMode(optarg, config.loaderUsbMode); break;
      case kId: config.identText = optarg; break;
      case kNewVersion: config.newVersion = optarg; break;
      case kNewId: config.newIdentText = optarg; break;
      // ParseInt's range applies unchanged, so -1 and 0 are accepted here.
      case kExpectedBlocks: ok = ParseInt(optarg, config.expectedBlocks); break;
      case kAppRates: ok = ParseRates(optarg, config.appRates); break;
      case kLoaderExtraRates: ok = ParseRates(optarg, config.loaderExtraRates); break;
      case kUpgradeAnswer: {
        std::string a = optarg;
        if (a == "ack") config.upGradeAnswer = tolvar::sim::UpgradeAnswer::Ack;
        else if (a == "ignore") config.upGradeAnswer = tolvar::sim::UpgradeAnswer::Ignore;
        else if (a == "nak") config.upGradeAnswer = tolvar::sim::UpgradeAnswer::Nak;
        else ok = false;
        break;
      }
      case kOsVer: config.command.osVer = optarg; break;
      case kBootVer: config.command.bootVer = optarg; break;
      case kHardVer: config.command.hardVer = optarg; break;
      case kBangFirst: config.command.probeBangFirst = true; break;
      case kV1BangFirst: config.usbV1.bangFirst = true; break;
      case kLtDirectly: config.classic.ltDirectly = true; break;
      case kNoBigFrame: config.classic.bigFrame = false; break;
      case kPace: config.pacing = true; break;
      case kPaceBaud: ok = ParseInt(optarg, config.paceBaud) && config.paceBaud > 0; break;
      case kReplyDelay: ok = ParseInt(optarg, config.replyDelayMs); break;
      case kRestartDelay: ok = ParseInt(optarg, config.restartDelayMs); break;
      case kRestartAbsent: ok = ParseInt(optarg, config.restartAbsentMs); break;
      case kExitGrace: ok = ParseInt(optarg, config.command.exitGraceMs); break;
      case kQdxDelay: ok = ParseInt(optarg, config.qdxDelayMs); break;
      case kLtDelay: ok = ParseInt(optarg, config.ltDelayMs); break;
      case kEraseMs: ok = ParseInt(optarg, config.classic.eraseMs); break;
      case kErasePeriod: ok = ParseInt(optarg, config.classic.erasePeriodMs); break;
      case kProgramMs: ok = ParseInt(optarg, config.classic.programMs); break;
      case kFinalWait: ok = ParseInt(optarg, config.command.finalWaitMs); break;
      case kFinalPeriod: ok = ParseInt(optarg, config.command.finalStarPeriodMs); break;
      case kV1Dollars: ok = ParseInt(optarg, config.usbV1.dollarCount); break;
      case kV1DollarPeriod: ok = ParseInt(optarg, config.usbV1.dollarPeriodMs); break;
      case kChatter: config.chatter = true; break;
      case kRejectFrame: ok = ParseInt(optarg, config.rejectFrame); break;
      case kRejectTimes: ok = ParseInt(optarg, config.rejectTimes); break;
      case kAbortFrame: ok = ParseInt(optarg, config.abortFrame); break;
      case kSilentAt: config.silentAt = optarg; break;
      case kGoneAt: config.goneAt = optarg; break;
      case kStrayAt: config.strayAt = optarg; break;
      case kStrayBytes: ok = ParseHex(optarg, config.strayBytes); break;
      case kCorruptReply: config.corruptReplyTo = optarg; break;
      case kRefuse: config.refuseCommand = optarg; break;
      case kRefuseStatus: config.refuseStatus = optarg; break;
      case kNeverFinish: config.command.neverFinish = true; break;
      // Help goes to stdout with exit code 0; every error path writes to stderr and returns 2.
      case kHelp: std::fputs(kUsage, stdout); return 0;
      // Reached for the '?' that getopt_long returns on an unknown option or a missing value,
      // after it has printed its own message.
      default: std::fputs(kUsage, stderr); return 2;
    }
    if (!ok) return bad(name);
  }
  // Positional words are not accepted; getopt_long's argument reordering leaves any of them from
  // optind on.
  if (optind < argc) {
    std::fprintf(stderr, "virtual-scanner: unexpected argument: %s\n", argv[optind]);
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Files not named go into a private folder that is removed at the end.
  std::string tempDir;
  std::vector<std::string> ownFiles;
  // A private folder is made only if at least one of the three paths was not given; only the paths
  // created here are added to ownFiles, so files the user named are never deleted at the end.
  if (serialComm.empty() || usbDevices.empty() || pipePath.empty()) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp replaces the six X's in place, so the pattern is
    // copied into a writable NUL-terminated buffer.
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/virtual-scanner.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      std::perror("virtual-scanner: mkdtemp");
      return 1;
    }
    tempDir = buf.data();
    // The assignment fills in the path and also records it for removal.
    if (serialComm.empty()) ownFiles.push_back(serialComm = tempDir + "/serialcomm");
    if (usbDevices.empty()) ownFiles.push_back(usbDevices = tempDir + "/usb-devices");
    if (pipePath.empty()) ownFiles.push_back(pipePath = tempDir + "/pipe.sock");
  }

  // One zero-initialised sigaction (empty mask, no flags) is reused; only the handler changes
  // between the four signals.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnUnplug;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = OnPlugIn;
  sigaction(SIGUSR2, &sa, nullptr);
  // With SIGPIPE ignored, writing to a closed socket or pseudo-terminal fails with an error
  // instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  tolvar::sim::VirtualScanner scanner(config);
  tolvar::sim::PtyOptions ptyOptions;
  ptyOptions.comPort = port;
  ptyOptions.serialCommFile = serialComm;
  ptyOptions.usbDevicesFile = usbDevices;
  ptyOptions.usbPath = usbPath;
  ptyOptions.usbSerial = usbSerial;
  // Both adapters hold a reference to scanner, which is declared before them and so is destroyed
  // after them.
  tolvar::sim::PtyAdapter pty(scanner, ptyOptions);
  tolvar::sim::SocketAdapter pipe(scanner, pipePath);
  std::string error;
  int rc = 0;
  // The pipe is started only if the pty started; after either failure rc is 1, but Stop and the
  // file cleanup below still run.
  if (!pty.Start(&error)) {
    std::fprintf(stderr, "virtual-scanner: %s\n", error.c_str());
    rc = 1;
  } else if (!pipe.Start(&error)) {
    std::fprintf(stderr, "virtual-scanner: %s\n", error.c_str());
    rc = 1;
  }
  if (rc == 0) {
    // These lines appear only once both adapters are up; the flush lets a parent reading stdout
    // through a pipe, where output is fully buffered, see them at once.
    std::printf("TOLVAR_SERIALCOMM=%s\n", serialComm.c_str());
    std::printf("TOLVAR_USB_DEVICES=%s\n", usbDevices.c_str());
    std::printf("TOLVAR_USB_PIPE=%s\n", pipePath.c_str());
    std::printf("virtual-scanner: COM%d on %s, %s loader, ready\n", port, pty.SlavePath().c_str(),
                LoaderName(config.loader));
    std::fflush(stdout);
    size_t blocks = 0, proxies = 0, commands = 0;
    // Signals take effect within about 10 ms; if both arrive in one tick, the unplug is handled
    // before the plug-in.
    while (stopRequested == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (unplugRequested != 0) {
        unplugRequested = 0;
        pty.Unplug();
      }
      if (plugRequested != 0) {
        plugRequested = 0;
        pty.PlugIn();
      }
      // Record returns at once when nothing is new, so calling it every tick is cheap.
      if (!recordDir.empty()) Record(recordDir, scanner, blocks, proxies, commands);
    }
    if (!recordDir.empty()) {
      // The final call catches whatever arrived after the last tick.
      Record(recordDir, scanner, blocks, proxies, commands);
      // Every byte the program wrote, on the serial line and the pipe.
      std::vector<uint8_t> received = pty.Written();
      const std::vector<uint8_t> piped = pipe.Written();
      // The pipe's bytes follow all of the serial line's bytes; the two streams are not
      // interleaved by time.
      received.insert(received.end(), piped.begin(), piped.end());
      WriteBinary(recordDir + "/received.bin", received);
    }
    std::fprintf(stderr, "virtual-scanner: stopped (%s)\n", scanner.State().c_str());
  }
  // Runs on every path after the adapters were made; Stop also closes and removes the socket.
  pipe.Stop();
  pty.Stop();
  // Unplugged: a scanner sharing the files takes its lines out of them.
  if (!usbPath.empty()) {
    tolvar::sim::ReplaceOwnLines(serialComm, usbPath, "");
    tolvar::sim::ReplaceOwnLines(usbDevices, usbPath, "");
  }
  // The folder's own files are unlinked first, because rmdir removes only an empty folder.
  for (const auto& f : ownFiles) unlink(f.c_str());
  if (!tempDir.empty()) rmdir(tempDir.c_str());
  return rc;
}
