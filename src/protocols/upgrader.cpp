/*
 * Holds the upgrader base's shared machinery: the upgrade log, phase and result reporting, and the
 * waits that poll the device channel while listening for the operator's STOP. The constructor
 * opens the log and writes a start stamp. Log sends formatted text through WriteLog, which turns
 * each LF into CR LF. ReportResult logs the outcome and, for every code except BlockDone, closes
 * both the channel and the log through WriteEndStamp. Each wait helper closes the channel itself
 * once userBreak is set, so callers only pass UserBreak upward.
 */
#include "protocols/upgrader.h"

#include <algorithm>
#include <cstdarg>
#include <ctime>

#include "platform/clock.h"
#include "platform/program_folder.h"
#include "protocols/dictate_frame.h"

namespace tolvar {

// The order of the two readings does not matter, and the result is clamped to INT32_MAX; for
// example (100, 250) and (250, 100) both give 150.
int ElapsedMs(int64_t t1, int64_t t0) {
  int64_t d = t1 > t0 ? t1 - t0 : t0 - t1;
  return d > INT32_MAX ? INT32_MAX : static_cast<int>(d);
}

namespace {

constexpr int kPollMs = 3;
constexpr int kPauseStepMs = 10;  // a long pause hears STOP this often
constexpr int kRebootAnswerLimitMs = 1000;  // 06 for the reboot frame
static_assert(kSilentRunWaitMs > kRebootAnswerLimitMs, "a silent run must outlast the reboot frame's answer");

// Month, day, year, hour and minute of the local time, as the stamps show them.
std::string Stamp(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[96];
  // The format receives month, day, year, hour and minute in that order; tm_mon counts from 0 and
  // tm_year from 1900, hence the +1 and +1900.
  std::snprintf(text, sizeof text, format, local.tm_mon + 1, local.tm_mday, local.tm_year + 1900,
                local.tm_hour, local.tm_min);
  return text;
}

}  // namespace

std::string UpgradeLogPath() { return LogFolder() + "/" + kUpgradeLogName; }

CkVEXUgd::CkVEXUgd() {
  std::string path = UpgradeLogPath();
  logFile = std::fopen(path.c_str(), "wb");
  if (!logFile) return;  // the upgrade runs without a log
  // Unbuffered: the worker constructs all three upgraders, each opening the
  // log afresh, and only one of them goes on writing.
  std::setvbuf(logFile, nullptr, _IONBF, 0);
  std::string start = Stamp("===== Start: %02d/%02d/%4d - %02d : %02d  \n");
  WriteLog(start.data(), start.size());
}

CkVEXUgd::~CkVEXUgd() {
  channel.Close();
  if (logFile) std::fclose(logFile);
}

void CkVEXUgd::SetPhase(UpgradePhase next) {
  // exchange stores the new phase and returns the old one, so repeating the same phase tells
  // onPhase only once. After ReportAfresh sets -1, the first phase of a block is always reported.
  if (phase.exchange(static_cast<int32_t>(next)) == static_cast<int32_t>(next)) return;
  if (onPhase) onPhase(next);
}

const char* PhaseName(UpgradePhase phase) {
  switch (phase) {
    case UpgradePhase::UpgradeRequest:
      return "upgrade request";
    case UpgradePhase::WaitingForLoader:
      return "waiting for the loader";
    case UpgradePhase::ProxyLoader:
      return "proxy loader";
    case UpgradePhase::Erasing:
      return "erasing";
    case UpgradePhase::Sending:
      return "sending";
    case UpgradePhase::Programming:
      return "programming";
    case UpgradePhase::Configuring:
      return "configuring";
    case UpgradePhase::Restarting:
      return "restarting";
    case UpgradePhase::ReadingVersion:
      return "reading the new version";
    case UpgradePhase::DefaultSettings:
      return "default settings";
  }
  // Reached only for a value that matches none of the enumerators.
  return "unknown";
}

// The base versions of the other protocols' runs fail with UnknownError; the derived upgraders
// override them.
int CkVEXUgd::RunCommandUpgrade() { return UnknownError; }
int CkVEXUgd::RunUsbV1Upgrade() { return UnknownError; }
void CkVEXUgd::SetFileType(std::string) {}

// The log is a text file: every line feed is stored as CR LF.
void CkVEXUgd::WriteLog(const char* text, size_t length) {
  std::string out;
  out.reserve(length + 8);
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\n') out.push_back('\r');
    out.push_back(text[i]);
  }
  // Needs an open logFile: every caller checks it before getting here.
  std::fwrite(out.data(), 1, out.size(), logFile);
}

int CkVEXUgd::Log(const char* format, ...) {
  if (!logFile) return 0;
  char buffer[260];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n <= 0) return 0;
  // vsnprintf returns the length of the full text, so a longer text is counted as the 259
  // characters that fit, e.g. n = 400 gives 259.
  size_t length = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
  WriteLog(buffer, length);
  return static_cast<int>(length);
}

void CkVEXUgd::WriteEndStamp() {
  // The channel closes even when no log was opened.
  channel.Close();
  if (!logFile) return;
  std::string end = Stamp("\n===== End: %02d/%02d/%4d - %02d : %02d  \n");
  WriteLog(end.data(), end.size());
  std::fclose(logFile);
  // Clearing the pointer turns later Log calls into no-ops and keeps the destructor from closing
  // the file a second time.
  logFile = nullptr;
}

int64_t CkVEXUgd::FlashLeftMs() const {
  const int64_t ends = flashEndsMs.load();
  // Returns the time left, never below 0: if the writing ends at 5000 and the clock reads 5200,
  // the result is 0.
  return ends < 0 ? -1 : std::max<int64_t>(0, ends - NowMs());
}

void CkVEXUgd::ReportResult(int code) {
  deviceWentAway = channel.DeviceGone();  // closing the channel forgets it
  switch (code) {
    case BlockDone:
      Log("==== Upgrade Current Block SUCCESS! ====\r\n");
      Log("\r\n>>>>>Will Download Next Block! Waiting ......\r\n");
      return;  // the channel and the log stay open for the next block
    case Success:
      Log("\r\n=== DOWNLOAD FINISHED(SUCCESSFUL)! ===\r\n");
      break;
    case UserBreak:
      Log("\r\nUser Break!\r\n");
      break;
    case OpenFileFailed:
      Log("\r\nOpen File(%s) fail!\r\n----- UPGRADE BREAK -----!\r\n", fileName);
      break;
    case OpenPortFailed:
      // Port 0 stands for USB; any other value is logged as a COM port number.
      if (port == 0) {
        Log("\r\n=== Open USB Fail!===\r\n");
      } else {
        Log("\r\n=== Open COM%d Fail!===\r\n", port);
      }
      // Why, in full: the explanation may be longer than a Log line.
      if (logFile && !channel.openFailure.explanation.empty()) {
        std::string why = channel.openFailure.explanation + "\r\n";
        WriteLog(why.data(), why.size());
      }
      break;
    case TooManyErrors:
      Log("\r\nOver Errors[%d]!\r\n----- UPGRADE BREAK -----!\r\n", errorCount);
      break;
    case UnexpectedByte:
      Log("\r\nReceive unknown character:[0x%02X]!\r\n----- UPGRADE BREAK -----!\r\n",
          static_cast<unsigned>(badByte));
      break;
    case Timeout:
      Log("\r\nOver time!\r\n----- UPGRADE BREAK -----!\r\n");
      break;
    case ParamError:
      Log("\r\nparam error!\r\n----- UPGRADE BREAK -----!\r\n");
      break;
    case UnknownError:
      Log(" Unknown error!\r\n----- UPGRADE BREAK -----!\r\n");
      break;
    default:
      break;
  }
  WriteEndStamp();
}

int32_t CkVEXUgd::FileLength(FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  long size = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  // A failed ftell (-1) or a size above INT32_MAX gives -1; the read position has already been
  // moved back to the start.
  return size < 0 || size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

void CkVEXUgd::SetFileName(const std::string& path) {
  size_t n = path.size() < sizeof fileName - 1 ? path.size() : sizeof fileName - 1;
  // std::string::copy writes no terminator, so the next line adds one within the 256 bytes.
  path.copy(fileName, n);
  fileName[n] = '\0';
}

bool CkVEXUgd::SleepAndCheckBreak(int ms) {
  SleepMs(ms);
  if (!userBreak.load()) return false;
  channel.Close();
  return true;
}

bool CkVEXUgd::PauseAndCheckBreak(int ms) {
  // Sleeps in 10 ms steps with a shorter last step, so 25 ms becomes 10, 10 and 5. A zero or
  // negative ms sleeps nothing and returns false.
  for (int left = ms; left > 0; left -= kPauseStepMs) {
    if (SleepAndCheckBreak(left < kPauseStepMs ? left : kPauseStepMs)) return true;
  }
  return false;
}

bool CkVEXUgd::SilentLimitPassed(int64_t sinceMs) const {
  return silentRun && ElapsedMs(NowMs(), sinceMs) > kSilentRunWaitMs;
}

bool CkVEXUgd::AwaitInputAndCheckBreak(int ms) {
  channel.SleepUntilInput(ms);
  if (!userBreak.load()) return false;
  channel.Close();
  return true;
}

int CkVEXUgd::WaitByte(uint8_t& byte, int pollMs, int limitMs, int64_t sinceMs) {
  int64_t t0 = sinceMs >= 0 ? sinceMs : NowMs();
  // Only a wait with no limit of its own takes the silent-run limit; an explicit limit stays as
  // given.
  if (limitMs < 0 && silentRun) limitMs = kSilentRunWaitMs;
  for (;;) {
    // Reading comes before any sleep, so a byte that is already waiting returns at once.
    if (channel.Read(&byte, 1) > 0) return 1;
    if (channel.DeviceGone()) return 0;  // nothing can come any more
    if (AwaitInputAndCheckBreak(pollMs)) return UserBreak;
    // The limit is checked after the poll, so a wait can run up to one poll past it.
    if (limitMs >= 0 && ElapsedMs(NowMs(), t0) > limitMs) return 0;
  }
}

int CkVEXUgd::DiscardInput(int pollMs, int chunk) {
  const int64_t start = NowMs();
  uint8_t scrap[64];
  if (chunk > static_cast<int>(sizeof scrap)) chunk = sizeof scrap;
  while (channel.Read(scrap, chunk) > 0) {
    if (SleepAndCheckBreak(pollMs)) return UserBreak;
    // A device that keeps sending keeps this loop going; outside a silent run only STOP or a quiet
    // read ends it.
    if (SilentLimitPassed(start)) return Timeout;
  }
  return 0;
}

int CkVEXUgd::SendRebootCommand() {
  // Asks the running application to restart into its loader; the device must answer 06 within one
  // second.
  std::vector<uint8_t> frame = DictateFrame("~upDate~");
  channel.WriteBlock(frame.data(), static_cast<int>(frame.size()));
  uint8_t reply = 0;
  int got = WaitByte(reply, kPollMs, kRebootAnswerLimitMs);
  if (got == UserBreak) return UserBreak;
  // A passed limit or a gone device gives Timeout. Any byte other than 06 gives UnknownError, and
  // badByte is not set.
  if (got == 0) return Timeout;
  return reply == kAck ? 0 : UnknownError;
}

}  // namespace tolvar
