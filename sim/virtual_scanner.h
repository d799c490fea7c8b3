#pragma once
// The virtual scanner: a device model of the scanner's application and of its
// boot loaders (classic boot ROM with proxy loader, text-command loader, USB
// V1 loader). No I/O: bytes in, bytes out, each with a time stamp in ms on the
// adapter's clock. The adapters in sim/adapters (in-process, pseudo-terminal,
// socket) move the bytes. Every public call is thread-safe. sim/README.md
// says which file holds which part.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tolvar::sim {

// Which loader the device runs after an upgrade request.
enum class LoaderKind {
  Classic,  // "~upDate~" restarts into the classic boot ROM (9600 baud probe, proxy loader)
  Command,  // "~upDate~" restarts into the text-command boot loader
  UsbV1,    // the application accepts "~UpgradeV1.0~"; "~upDate~" leads to the classic boot ROM
};

// The two ways a host reaches the device.
enum class Link { Serial = 0, Pipe = 1 };

// USB mode codes as the host's USB scan reports them (product ids 4d12, 4e12, 4f12).
constexpr int kUsbAbsent = -1;  // no USB device shown (restarting, gone, or no USB at all)
constexpr int kUsbCom = 0;      // vid_5a7e&pid_4d12, the USB virtual COM port
constexpr int kUsbPipe = 1;     // vid_5a7e&pid_4e12, the data pipe
constexpr int kUsbHid = 2;      // vid_5a7e&pid_4f12, HID keyboard
constexpr int kSameAsApp = -2;  // ScannerConfig::loaderUsbMode: the loader keeps the application's mode

// "usb#vid_5a7e&pid_4d12#sim0" and the like; empty for kUsbAbsent.
std::string UsbDevicePath(int usbMode, const std::string& serial = "sim0");

enum class UpgradeAnswer { Ack, Ignore, Nak };

// Classic boot ROM and proxy loader.
struct ClassicConfig {
  bool ltDirectly = false;  // answer the probe with '<' at once
  bool bigFrame = true;     // answer '%' (254-byte frames)
  int loaderStartMs = 10;   // proxy loader received until it listens at its rate
  int erasePeriodMs = 500;  // '$' while erasing
  int eraseMs = 1500;       // then '%'
  int programMs = 1000;     // then 0x40
  // A proxy loader that stops arriving this long is dropped: the boot ROM
  // waits for the probe again.
  int romLoadGapMs = 500;
};

// Text-command boot loader.
struct CommandConfig {
  std::string osVer = "NO OS";
  std::string bootVer = "KD7304 BOOT v3.0";
  std::string hardVer = "KD7304 v1.0";
  bool probeBangFirst = false;  // its boot ROM answers '?' with '!' and then '<'
  int exitGraceMs = 600;        // "@Exit": the loader still takes "~upDate~" this long, then restarts
  int finalWaitMs = 1000;       // after the last frame: '*' keep-alives this long, then '^'
  int finalStarPeriodMs = 400;
  bool neverFinish = false;     // fault: '*' for ever, never '^'
  // Data frames that stop this long: the loader drops the block and takes
  // commands again.
  int dataGapMs = 2000;
};

// USB V1 loader.
struct UsbV1Config {
  bool bangFirst = false;   // '!' before '<'
  int readyDelayMs = 50;    // ACK of the dictate until '<'
  int ackGapMs = 10;        // between the three parameter ACKs
  int dollarCount = 3;
  int dollarPeriodMs = 300;
  uint8_t errorCode = 0x15;  // answer to a damaged packet
};

struct ScannerConfig {
  LoaderKind loader = LoaderKind::Classic;
  bool startInLoader = false;  // power on in the boot loader instead of the application

  // Transport. A rate-sensitive serial line hears only bytes sent at the rate
  // it listens at; a USB virtual COM port (usbComPort) and the data pipe ignore
  // rates. The USB COM port and the pipe work only while the device shows that
  // USB mode; a rate-sensitive line works whatever the USB mode.
  bool usbComPort = false;
  int usbMode = kUsbCom;           // the application's USB mode (kUsbAbsent: no USB device)
  int loaderUsbMode = kSameAsApp;  // the boot loaders' USB mode
  std::set<int> appRates = {115200};  // rates the application answers at
  std::set<int> loaderExtraRates;     // fault: rates a boot loader also answers at

  // Timing (ms). Each answer leaves replyDelayMs after the request; with
  // pacing, every byte in either direction also takes 10 bits at the line rate
  // (paceBaud where the line has no rate).
  int replyDelayMs = 1;
  bool pacing = false;
  int paceBaud = 115200;
  int restartDelayMs = 100;   // from the acknowledged request until the USB device vanishes
  int restartAbsentMs = 500;  // how long the USB device stays away while restarting
  int qdxDelayMs = 100;       // "qdx0700150;" until the HID keyboard mode shows

  // Application.
  std::string identText;        // identification text; empty: DefaultIdentification(loader)
  std::string newVersion;       // after the upgrade: replaces the 8 characters after "Firmware Ver: "
  std::string newIdentText;     // after the upgrade: the whole text (overrides newVersion)
  int expectedBlocks = 1;       // blocks that make the new firmware complete
  UpgradeAnswer upGradeAnswer = UpgradeAnswer::Ack;  // answer to "~upGrade~"
  uint8_t nakByte = 0x15;
  bool chatter = false;  // the port keeps sending bytes without end
  int chatterPeriodMs = 1;
  uint8_t chatterByte = 0x55;

  // Either boot ROM: '!', then '<' this much later (after a gap), where it
  // answers the probe with '!' first (classic.ltDirectly, command.probeBangFirst).
  int ltDelayMs = 50;

  ClassicConfig classic;
  CommandConfig command;
  UsbV1Config usbV1;

  // Faults. Step names: "probe" (application '?'), "ident", "upgrade"
  // ("~upGrade~"/"~upDate~"), "rom" (boot ROM probe answer), "proxy" (proxy
  // loader received), "percent" ('%' -> '%'), "handshake" ('?' -> '*'), "echo"
  // (address and frame count), "frame" or "frame:K", "erase", "program",
  // "command" or "command:<text prefix>", "final", "v1dictate", "v1ready",
  // "v1param", "v1data" or "v1data:K", "v1config", "qdx".
  int rejectFrame = -1;  // frame/packet K (0-based, every block) is answered '!' / usbV1.errorCode...
  int rejectTimes = 0;   // ...this many times before it is taken
  int abortFrame = -1;   // USB V1: packet K is answered 0x04
  std::string silentAt;  // the device says nothing more from this step on
  std::string goneAt;    // the device disappears at this step (adapters close)
  std::string strayAt;   // stray bytes go out before the answers of this step ("all": every answer)
  std::vector<uint8_t> strayBytes = {0x00};
  std::string corruptReplyTo;  // command replies to texts with this prefix carry a wrong CRC
  std::string refuseCommand;   // commands with this prefix are answered with refuseStatus
  std::string refuseStatus = "1";
};

// The identification texts the program uses by default per loader kind: a
// KD5310 (classic), a KD6452 (USB V1) and a KD6415 (text-command loader).
std::string DefaultIdentification(LoaderKind kind);

// One block as the device stored it.
struct ReceivedBlock {
  LoaderKind loader = LoaderKind::Classic;
  // Text-command and USB V1: exactly the announced length. Classic: every
  // frame in full (frames * frameSize bytes), since that protocol does not
  // announce the byte length; compare the file with the prefix.
  std::vector<uint8_t> data;
  int64_t announcedLength = -1;  // "!DataLens" or the V1 size; -1 for classic
  int frames = 0;                // frames / packets taken
  int frameSize = 0;
  int64_t address = -1;          // classic: the 16-bit echo; command: "!Address" (-1 when not sent)
  std::string fileType;          // "!FileType" text as received (CR LF kept)
  int rejected = 0;              // frames answered with '!' or an error code
};

class VirtualScanner {
 public:
  explicit VirtualScanner(ScannerConfig config = {});
  VirtualScanner(const VirtualScanner&) = delete;
  VirtualScanner& operator=(const VirtualScanner&) = delete;

  // The host opened or reconfigured the serial line at `baud` (0: closed).
  // Output due by `nowMs` and not yet polled is lost.
  void SetHostRate(int baud, int64_t nowMs);
  // Bytes from the host.
  void Receive(const uint8_t* data, size_t n, int64_t nowMs, Link link = Link::Serial);
  // Appends the bytes due by `nowMs` on `link`.
  void Poll(int64_t nowMs, std::vector<uint8_t>& out, Link link = Link::Serial);
  // The data pipe is usable at `nowMs` (device present in the pipe mode).
  bool PipeReady(int64_t nowMs);
  // Lets time pass (runs timers) without moving bytes.
  void Advance(int64_t nowMs);
  // The operator pulls the USB cable (the scanner loses its power) and puts
  // it back: it powers on in its application, or in its boot loader when an
  // upgrade had begun to replace the application and did not complete.
  void Unplug(int64_t nowMs);
  void PlugIn(int64_t nowMs);
  bool Plugged() const;

  // What it saw.
  std::vector<ReceivedBlock> Blocks() const;
  std::vector<std::string> Commands() const;  // texts, dictate payloads, "qdx0700150;", in order
  std::vector<std::vector<uint8_t>> ProxyLoaders() const;  // each 2048-byte image received
  int UsbMode() const;  // kUsbCom / kUsbPipe / kUsbHid, kUsbAbsent while restarting or gone
  int UsbModeAt(int64_t nowMs);  // runs timers up to nowMs first
  bool Gone() const;    // the device disappeared (fault): adapters close
  int LineRate() const;  // the rate the device listens at now (0 for the USB COM port)
  int Restarts() const;  // restarts so far
  std::string State() const;
  std::string IdentificationText() const;  // what the application reports now

 private:
  enum class St {
    App, Restarting, Gone,
    RomIdle, RomAnswering, RomLoading,
    ProxyStarting, ProxyCmd, ProxyAddrHi, ProxyAddrLo, ProxyFramesHi, ProxyFramesLo, ProxyData,
    ProxyFlashing,
    CmdRom, CmdRomAnswering, Cmd, CmdData, CmdFinal, CmdExiting,
    V1WaitReady, V1Param, V1Data, V1Config,
  };
  struct OutByte {
    int64_t dueUs;
    uint8_t byte;
    int rate;  // line rate it was sent at; 0: rate-free
  };
  struct InByte {
    int64_t atUs;
    uint8_t byte;
    int rate;
    Link link;
  };

  // virtual_scanner.cpp: the device as a whole and the boot ROM probe...
  int ModeNow() const;
  bool Hears(const InByte& in) const;
  void OnByte(const InByte& in);
  void Restart(St target, int delayMs);
  void Enter(St target);
  void EnterApp();
  void RomByte(uint8_t b);
  // ...and the block in progress, which every loader fills alike.
  void BeginFrames(LoaderKind loader, int frameSize, int64_t announcedLength);
  // Adds `b` to the frame in frame_; false while hunting for the start byte.
  bool FrameByte(uint8_t b);
  // Takes the frame or packet in frame_, `good` as its loader checked it:
  // `data` (a part of it) is stored and answered `accept`, or the frame is
  // refused with `reject` and counted. True when it was taken as the block's
  // `last`: the block is then recorded.
  bool TakeFrame(const std::string& step, bool good, std::span<const uint8_t> data, bool last, uint8_t accept,
                 uint8_t reject);
  void RejectFrame(const std::string& step, uint8_t answer);
  // While the device stays in `state`, a transfer to it that stops for
  // `gapMs` (since lastLoadUs_) ends with `drop`.
  void WatchLoadGap(St state, int gapMs, std::function<void()> drop);
  void RecordBlock();

  // scanner_timeline.cpp: time, output and faults.
  void RunUntil(int64_t nowUs);
  void Settle(int64_t nowUs);
  int64_t ByteUs(int rate) const;
  void At(int64_t us, std::function<void()> fn);
  void AtMs(int ms, std::function<void()> fn);  // from now, after the output already queued
  int64_t LineFreeUs() const;
  void Emit(const std::vector<uint8_t>& bytes);
  // Applies the step faults; false when the device went away instead.
  bool Step(const std::string& step, const std::string& detail);
  // Step, then the answer (with stray bytes when asked for).
  bool Answer(const std::string& step, const std::string& detail, std::vector<uint8_t> bytes);
  bool FaultMatches(const std::string& fault, const std::string& step, const std::string& detail) const;
  void GoAway();

  // scanner_app.cpp: the application.
  std::string IdentText() const;
  bool FeedDictate(uint8_t b);
  void AppByte(uint8_t b);
  void OnDictate(const std::string& payload);

  // classic_loader.cpp: the classic boot ROM's proxy loader.
  void ProxyByte(uint8_t b);
  void ClassicFrameDone();
  void StartFlashing();

  // command_loader.cpp: the text-command boot loader.
  void CmdByte(uint8_t b);
  void CmdDictate(const std::string& payload);
  void OnCommand(const std::string& text);
  void CmdReply(const std::string& text, const std::string& payload);
  void CmdFrameDone();
  void CmdFinalWait();
  void CmdBusyForEver(int64_t periodUs);  // '*' every period until the state changes

  // usb_v1_loader.cpp: the USB V1 loader.
  void V1Start(const std::string& payload);
  void V1Byte(uint8_t b);
  void V1ParamDone();
  void V1PacketDone();
  void V1Finish();

  mutable std::mutex mutex_;
  ScannerConfig cfg_;

  // timeline
  int64_t curUs_ = 0;
  int curRate_ = 0;
  Link curLink_ = Link::Serial;
  Link activeLink_ = Link::Serial;
  std::deque<InByte> in_;
  int64_t inFreeUs_[2] = {0, 0};
  std::deque<OutByte> out_[2];
  std::vector<uint8_t> delivered_[2];
  int64_t outFreeUs_[2] = {0, 0};
  std::multimap<int64_t, std::pair<uint64_t, std::function<void()>>> events_;
  uint64_t epoch_ = 0;
  int64_t lastChatterUs_ = -1;

  // device
  int hostRate_ = 0;
  St state_ = St::App;
  int mode_ = kUsbCom;
  bool absent_ = false;
  bool gone_ = false;
  bool silent_ = false;
  int lineRate_ = 115200;
  bool upgraded_ = false;
  int restarts_ = 0;
  bool unplugged_ = false;
  // The application starts at power-on: nothing has begun to replace it
  // since the firmware was last complete.
  bool appIntact_ = true;
  int64_t lastLoadUs_ = 0;  // the last byte of a proxy loader or a data frame

  // parsers
  std::vector<uint8_t> frame_;
  int64_t frameLastUs_ = 0;
  std::vector<uint8_t> dictate_;
  int64_t dictateLastUs_ = 0;
  std::string text_;

  // The block in progress, whichever loader takes it. The USB V1 loader needs
  // nothing more: its size and packet size are the block's.
  ReceivedBlock block_;
  int frameIndex_ = 0;   // the frame or packet expected next
  int rejectsLeft_ = 0;  // rejectFrame fault: refusals still to come
  struct ClassicProgress {
    std::vector<uint8_t> proxy;  // the proxy loader image so far
    int frameSize = 14;          // 254 once '%' was answered
    int highByte = 0;            // the first byte of the address or frame count
    int framesExpected = 0;
  } classic_;
  struct CommandProgress {  // the figures announced before ">Start"
    int64_t dataLens = -1;
    int frames = -1;
    int frameSize = 0;
  } command_;

  std::vector<ReceivedBlock> blocks_;
  std::vector<std::string> commands_;
  std::vector<std::vector<uint8_t>> proxies_;
};

}  // namespace tolvar::sim
