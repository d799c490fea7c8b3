// The upgrader base: result reports, the upgrade log file and the reboot
// command.
#include <gmock/gmock.h>

#include <ctime>

#include "platform/program_folder.h"
#include "protocol_fixture.h"
#include "protocols/dictate_frame.h"
#include "protocols/upgrader.h"
#include "support/temp_files.h"

namespace tolvar::test {
namespace {

using ::testing::HasSubstr;

// Adds nothing to ProtocolTest, so every test here gets a fresh program folder, its own upgrade
// log and the hooked virtual clock.
class UpgraderBase : public ProtocolTest {};

// ReportResult writes the text for each result code and then ends the log, so a Log call
// afterwards stores nothing and returns 0. Codes like -5 and 2 add no text but still get the end
// stamp. The port picks the open-failure wording: port 0 reads "USB", port 3 reads "COM3".
TEST_F(UpgraderBase, ReportResultWritesTheTextOfEveryCodeAndEndsTheLog) {
  struct Case {
    int code;
    int port;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Success, 5, "\r\n=== DOWNLOAD FINISHED(SUCCESSFUL)! ===\r\n"},
      {UserBreak, 5, "\r\nUser Break!\r\n"},
      {OpenFileFailed, 5, "\r\nOpen File(/some/where/kern.bin) fail!\r\n" + kBreak},
      {OpenPortFailed, 0, "\r\n=== Open USB Fail!===\r\n"},
      {OpenPortFailed, 3, "\r\n=== Open COM3 Fail!===\r\n"},
      {TooManyErrors, 5, "\r\nOver Errors[17]!\r\n" + kBreak},
      {UnexpectedByte, 5, "\r\nReceive unknown character:[0xE5]!\r\n" + kBreak},
      {Timeout, 5, "\r\nOver time!\r\n" + kBreak},
      {ParamError, 5, "\r\nparam error!\r\n" + kBreak},
      {UnknownError, 5, " Unknown error!\r\n" + kBreak},
      {-5, 5, ""},
      {2, 5, ""},
  };
  // Each case builds its own upgrader in an inner scope and the expectation is an exact match,
  // because every new upgrader starts the log afresh (see EachUpgraderStartsTheLogAfresh).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    {
      CkVEXUgd up;
      up.port = c.port;
      up.errorCount = 17;
      up.badByte = 0xE5;
      std::string name = "/some/where/kern.bin";
      // std::string::copy adds no terminator; the expected "Open File(...)" text shows the full
      // path read back from fileName.
      name.copy(up.fileName, name.size());
      up.ReportResult(c.code);
      // After a final result the log pointer is null, and Log reports 0 characters.
      EXPECT_EQ(up.logFile, nullptr);
      EXPECT_EQ(up.Log("more"), 0);
    }
    EXPECT_EQ(Texts(), c.expected);
    EXPECT_THAT(RawLog(), HasSubstr("\r\n===== End: "));
  }
}

// BlockDone only reports the end of one block. It leaves the serial channel and the log open for
// the next block, and Log returns 4, the length of "next". The later Success closes both and adds
// the end stamp.
TEST_F(UpgraderBase, BlockDoneKeepsLogAndChannelOpenSuccessClosesBoth) {
  ScriptedDevice device;
  CkVEXUgd up;
  ASSERT_EQ(up.channel.Open(ScriptedDevice::kPort, 115200), 1);
  up.ReportResult(BlockDone);
  EXPECT_EQ(up.channel.isOpen, 1);
  EXPECT_TRUE(device.SerialOpen());
  EXPECT_NE(up.logFile, nullptr);
  EXPECT_EQ(up.Log("next"), 4);
  // No end stamp yet: only a final result writes one.
  EXPECT_EQ(RawLog().find("===== End"), std::string::npos);

  up.ReportResult(Success);
  EXPECT_EQ(up.channel.isOpen, 0);
  EXPECT_FALSE(device.SerialOpen());
  EXPECT_EQ(Texts(),
            "==== Upgrade Current Block SUCCESS! ====\r\n"
            "\r\n>>>>>Will Download Next Block! Waiting ......\r\n"
            "next"
            "\r\n=== DOWNLOAD FINISHED(SUCCESSFUL)! ===\r\n");
}

// Log returns the length of the formatted text, not of what is stored. "a\nb" is 3 even though it
// is stored as "a\r\nb". "c\r\n42" is 5 and is stored as "c\r\r\n42", because a CR goes before
// every LF even when one is already there. An empty text returns 0, and so does any Log after
// WriteEndStamp.
TEST_F(UpgraderBase, LogFileHasStampsAndStoresEveryLineFeedAsCrLf) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  {
    CkVEXUgd up;
    EXPECT_EQ(up.Log("a\nb"), 3);
    EXPECT_EQ(up.Log("c\r\n%d", 42), 5);
    EXPECT_EQ(up.Log("%s", ""), 0);
    up.WriteEndStamp();
    EXPECT_EQ(up.Log("late"), 0);
  }
  // '#' stands for any digit.
  const std::string shape =
      "===== Start: ##/##/#### - ## : ##  \r\n"
      "a\r\nbc\r\r\n42"
      "\r\n===== End: ##/##/#### - ## : ##  \r\n";
  std::string raw = RawLog();
  ASSERT_EQ(raw.size(), shape.size()) << raw;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '#') {
      EXPECT_TRUE(raw[i] >= '0' && raw[i] <= '9') << i << ": " << raw;
    } else {
      EXPECT_EQ(raw[i], shape[i]) << i << ": " << raw;
    }
  }
  // Offsets into "===== Start: MM/DD/YYYY - HH : MM": the prefix is 13 characters, so 13–14 is the
  // month, 19–22 the year, 26–27 the hour and 31–32 the minute.
  EXPECT_EQ(std::stoi(raw.substr(13, 2)), local.tm_mon + 1);
  EXPECT_EQ(std::stoi(raw.substr(19, 4)), local.tm_year + 1900);
  EXPECT_LT(std::stoi(raw.substr(26, 2)), 24);
  EXPECT_LT(std::stoi(raw.substr(31, 2)), 60);
}

// 'L' sits at index 258, the last character kept. Log returns 259 and stores exactly the first 259
// of the 300 characters.
TEST_F(UpgraderBase, LongLogTextIsCutTo259Characters) {
  CkVEXUgd up;
  std::string text(300, 'x');
  text[258] = 'L';
  EXPECT_EQ(up.Log("%s", text.c_str()), 259);
  up.WriteEndStamp();
  EXPECT_EQ(Texts(), text.substr(0, 259));
}

// Constructing the second upgrader replaces the first run's log. One Start line remains and "first
// run" is gone.
TEST_F(UpgraderBase, EachUpgraderStartsTheLogAfresh) {
  { CkVEXUgd first; first.Log("first run"); }
  CkVEXUgd second;
  second.Log("second run");
  second.ReportResult(Timeout);
  EXPECT_EQ(Texts().find("first run"), std::string::npos);
  EXPECT_EQ(Count(RawLog(), "===== Start: "), 1u);
}

// The program folder points at a missing folder and XDG_STATE_HOME at a plain file, so no log file
// opens. Log then returns 0, ReportResult still returns, and nothing is stored.
TEST_F(UpgraderBase, WithoutALogFileNothingIsWrittenAndNothingFails) {
  std::string blocker = BlockFile("not-a-folder", {1});
  SetProgramFolderOverride(folder.File("missing"));
  ScopedEnvVar state("XDG_STATE_HOME", blocker);
  CkVEXUgd up;
  EXPECT_EQ(up.logFile, nullptr);
  EXPECT_EQ(up.Log("text"), 0);
  up.ReportResult(Timeout);
  EXPECT_EQ(RawLog(), "");
}

// On the base upgrader the other protocols' entry points return UnknownError without opening a
// port or logging. SetFileType leaves fileType empty, while the log file itself is still open.
TEST_F(UpgraderBase, BaseRunsOfTheOtherProtocolsDoNothing) {
  ScriptedDevice device;
  CkVEXUgd up;
  up.port = ScriptedDevice::kPort;
  EXPECT_EQ(up.RunCommandUpgrade(), UnknownError);
  EXPECT_EQ(up.RunUsbV1Upgrade(), UnknownError);
  up.SetFileType("kern");
  EXPECT_EQ(up.fileType, "");
  EXPECT_TRUE(device.Opens().empty());
  EXPECT_NE(up.logFile, nullptr);
  EXPECT_EQ(Texts(), "");
}

// The order of the two arguments does not matter.
TEST(ElapsedMs, IsTheAbsoluteDifference) {
  EXPECT_EQ(ElapsedMs(1500, 1000), 500);
  EXPECT_EQ(ElapsedMs(1000, 1500), 500);
  EXPECT_EQ(ElapsedMs(7, 7), 0);
}

// SendRebootCommand makes one write of the "~upDate~" dictate frame and waits up to 1000 ms for
// one byte. 0x06 returns 0 (even at 999 ms). Any other byte returns UnknownError at once, and
// silence returns Timeout after about 1000 ms.
TEST_F(UpgraderBase, RebootCommandWaitsOneSecondForItsAck) {
  struct Case {
    const char* name;
    Bytes answer;  // empty: silence
    int answerAfterMs;
    int expected;
    int minMs, maxMs;  // time the call took
  };
  const std::vector<Case> cases = {
      {"ack", {0x06}, 400, 0, 400, 410},
      {"other byte", {0x15}, 10, UnknownError, 10, 20},
      {"ack just in time", {0x06}, 999, 0, 999, 1005},
      {"silence", {}, 0, Timeout, 1000, 1006},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    // The reply is timed from the moment of the write, so answerAfterMs is measured from the
    // command.
    device.OnWrite([&](ScriptedDevice& d, const ScriptedDevice::Write&) {
      if (!c.answer.empty()) d.Send(c.answer, c.answerAfterMs);
    });
    CkVEXUgd up;
    ASSERT_EQ(up.channel.Open(ScriptedDevice::kPort, 115200), 1);
    int64_t t0 = NowMs();
    EXPECT_EQ(up.SendRebootCommand(), c.expected);
    int took = static_cast<int>(NowMs() - t0);
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    ASSERT_EQ(device.Writes().size(), 1u);  // one block write
    EXPECT_EQ(device.Writes()[0].bytes, DictateFrame("~upDate~"));
  }
}

// The hook runs before every sleep and sets userBreak once 300 ms have passed. The wait then
// returns UserBreak within about 10 ms and the serial port is closed.
TEST_F(UpgraderBase, RebootCommandStopsOnUserBreakAndClosesTheChannel) {
  ScriptedDevice device;
  CkVEXUgd up;
  ASSERT_EQ(up.channel.Open(ScriptedDevice::kPort, 115200), 1);
  int64_t t0 = NowMs();
  clock.SetHook([&] {
    if (NowMs() - t0 >= 300) up.userBreak = 1;
  });
  EXPECT_EQ(up.SendRebootCommand(), UserBreak);
  EXPECT_LT(NowMs() - t0, 310);
  EXPECT_FALSE(device.SerialOpen());
}

}  // namespace
}  // namespace tolvar::test
