// The text-command protocol: whole blocks against the virtual scanner's
// text-command loader, the loader kinds and addresses, the closing commands,
// and the frame and final-wait steps against scripted bytes.
#include <gmock/gmock.h>

#include <cstdio>
#include <memory>

#include "package/crc32.h"
#include "protocol_fixture.h"
#include "protocols/command_packet.h"
#include "protocols/command_upgrader.h"
#include "protocols/dictate_frame.h"
#include "sim/adapters/in_process.h"
#include "sim/virtual_scanner.h"

namespace tolvar::test {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The frame as it must be on the wire: 0x02, frameSize bytes (zero filler
// after the file's end), CRC-32 big-endian.
Bytes FirmwareFrame(const Bytes& file, size_t offset, size_t frameSize) {
  // The frame length is frameSize + 5. For example, the 3000-byte block at offset 2048 with size
  // 1024 gives 0x02, 952 file bytes, 72 zero bytes and then the CRC. The CRC covers the 0x02 byte
  // as well as the data.
  Bytes frame = {0x02};
  for (size_t i = 0; i < frameSize; ++i) frame.push_back(offset + i < file.size() ? file[offset + i] : 0);
  uint32_t crc = ReferenceCrc32(frame.data(), frame.size());
  // Shifts of 24, 16, 8 and 0 put the CRC most significant byte first.
  for (int s = 24; s >= 0; s -= 8) frame.push_back(static_cast<uint8_t>(crc >> s));
  return frame;
}

bool EndsWithBytes(const Bytes& all, const Bytes& tail) {
  // Comparing from all.end() − tail.size() is reached only after the size check, so a short vector
  // never indexes before its start.
  return all.size() >= tail.size() && std::equal(tail.begin(), tail.end(), all.end() - static_cast<ptrdiff_t>(tail.size()));
}

class TextCommand : public ProtocolTest {
 protected:
  // The block is written to a file, because the upgrader reads the block from firmwarePath; kCom
  // is the port the log calls COM3.
  void SetUpUpgrader(CkVEXZR3Ugd& up, const Bytes& block, const std::string& fileType, int frameSize = 1024) {
    up.port = kCom;
    up.firmwarePath = BlockFile("block.bin", block);
    up.SetFileType(fileType);
    up.frameSize = frameSize;
  }
};

// A 3000-byte block with frame size 1024 needs three frames. The KD7304 BOOT v3.0 answer gives
// bootKind 3, which sends no "!Address" command, and the port ends closed.
TEST_F(TextCommand, WholeBlockOnACommPort) {
  Bytes block = PatternBytes(3000, 11);
  Model m(CommandDevice());
  CkVEXZR3Ugd up;
  SetUpUpgrader(up, block, "kern");
  EXPECT_EQ(up.RunCommandUpgrade(), Success);
  EXPECT_EQ(up.stage, Finished);
  EXPECT_EQ(up.bootKind, 3);
  EXPECT_EQ(up.totalBytes, 3000);
  // sentBytes counts whole frames, filler included: 3 × 1024 = 3072, not 3000.
  EXPECT_EQ(up.sentBytes, 3 * 1024);
  EXPECT_FALSE(m.link.SerialOpen());
  // The probe runs at 9600 baud; the port is reopened at 115200 after "#COMM:115200,8,0,1" is
  // accepted.
  EXPECT_EQ(m.link.SerialOpenRates(), (std::vector<int>{9600, 115200}));
  EXPECT_EQ(m.scanner.Commands(),
            (std::vector<std::string>{"#COMM:115200,8,0,1", "?OSVer", "?BootVer", "?HardVer", "!DataLens:3000",
                                      "!Frames:3", "!FrameSize:1024", "!FileType:kern", ">Start", "@Exit"}));
  auto blocks = m.scanner.Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].data, block);
  EXPECT_EQ(blocks[0].frames, 3);
  EXPECT_EQ(blocks[0].address, -1);
  // The last frame is filled up to the full frame size.
  EXPECT_EQ(CountBytes(m.link.Written(), FirmwareFrame(block, 2048, 1024)), 1u);
  EXPECT_EQ(Texts(),
            "Initialization Param.....SUCCESSED!\r\nOpen COM3 With 9600 ....OK!\r\n"
            "Probing .[<].OK!\r\n"
            "Change COM3 BaudRate to 115200....OK!\r\nHandShaking .....OK!\r\n"
            "Match SysInfo:\r\n?OSVer: NO OS\r\n?BootVer: KD7304 BOOT v3.0\r\n?HardVer: KD7304 v1.0\r\n"
            "Open Firmware file....OK!\r\nSetting DataLens = 3000 ....OK!\r\nSetting Frames = 3 ....OK!\r\n"
            "Setting Frame size = 1024 ....OK!\r\nSetting filetype = kern ....OK!\r\n"
            "Updating Start Sign .....OK!\r\nSend data ..\rSend : 100% errors: 0\r\nSystem Config .....OK!\r\n"
            "\r\n=== DOWNLOAD FINISHED(SUCCESSFUL)! ===\r\n");
}

// With bootKind 2 the address comes from the file type. "boot" gives 0x20000000, "kern" and any
// file type starting with it give 0x20010000, "appl" gives 0x200D0000, and "flah:" followed by one
// upper-case hex digit d gives 0x20000000 + d × 0x10000. For example, "flah:12" reads only the
// digit 1 and gives 0x20010000.
TEST_F(TextCommand, AddressFromTheFileTypeForBootKindTwo) {
  struct Case {
    std::string fileType;
    int64_t address;  // -1: refused
  };
  // These are refused: lower-case digits, a missing colon, a non-hex digit, "Kern" (case counts),
  // an unknown word and "flah:" with nothing after it.
  const std::vector<Case> cases = {
      {"boot", 0x20000000},       {"kern", 536936448},           {"appl", 537722880},
      {"flah:5\r\n", 537198592},  {"flah:A\r\n", 0x200A0000},    {"flah:F", 0x200F0000},
      {"flah:12\r\n", 0x20010000}, {"kernel", 536936448},        {"flah:a\r\n", -1},
      {"flah5\r\n", -1},          {"flah:G", -1},                {"Kern", -1},
      {"xyz", -1},                {"flah:", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileType);
    sim::ScannerConfig config = CommandDevice();
    config.command.bootVer = "KD7304 BOOT v2.0";
    Model m(config);
    {
      CkVEXZR3Ugd up;
      SetUpUpgrader(up, PatternBytes(2000, 12), c.fileType);
      int result = up.RunCommandUpgrade();
      EXPECT_EQ(up.bootKind, 2);
      auto commands = m.scanner.Commands();
      if (c.address >= 0) {
        EXPECT_EQ(result, Success);
        EXPECT_EQ(up.address, static_cast<int32_t>(c.address));
        EXPECT_THAT(commands, Contains("!Address:" + std::to_string(c.address)));
        ASSERT_EQ(m.scanner.Blocks().size(), 1u);
        // The file type reaches the scanner exactly as set, trailing CR LF included.
        EXPECT_EQ(m.scanner.Blocks()[0].fileType, c.fileType);  // CR LF kept
        EXPECT_THAT(commands, Contains("!FileType:" + c.fileType));
      } else {
        EXPECT_EQ(result, ParamError);
        EXPECT_EQ(commands.back(), "@Exit");
        EXPECT_THAT(commands, Not(Contains(">Start")));
      }
    }
    if (c.address >= 0) {
      char line[64];
      // The log prints the address in hex, so 536936448 appears as 0x20010000.
      std::snprintf(line, sizeof line, "Setting Address = 0x%x ....OK!", static_cast<unsigned>(c.address));
      EXPECT_THAT(Texts(), HasSubstr(line));
    } else {
      // A refused file type stops right after the three queries with ParamError, and "@Exit" is
      // the last command sent, with no ">Start".
      EXPECT_THAT(Texts(), EndsWith("?HardVer: KD7304 v1.0\r\nUnknown filetype!\r\n\r\nparam error!\r\n" + kBreak));
    }
  }
}

// The table shows how bootKind comes from the OS, boot and hardware answers. ADSP answers give 1,
// which sends an address but clears the file type. KD7304 BOOT v2.0 gives 2, v3.0 and v3.05 give
// 3, and v3.1 gives 4. Hardware KD7319 gives 30 whatever the boot answer. oCore-III with V3.0 or
// V3.2 gives 20. Any other KD7304 boot answer, empty included, keeps the bootKind set before the
// run.
TEST_F(TextCommand, BootKindFromTheThreeAnswers) {
  struct Case {
    const char* os;
    const char* boot;
    const char* hard;
    int before;  // bootKind before the run
    int kind;    // 0: refused
    bool address, fileType;
  };
  const std::vector<Case> cases = {
      {"ADSP-BF533 r2", "ADSP-BF533 v1.0.4", "ADSP-BLACKFIN533 x", 3, 1, true, false},
      {"NO OS", "KD7304 BOOT v2.0", "KD7304 v1.0", 3, 2, true, true},
      {"NO OS", "KD7304 BOOT v3.0", "KD7304 v1.0", 7, 3, false, true},
      {"NO OS", "KD7304 BOOT v3.05", "KD7304 v1.0", 7, 3, false, true},
      {"NO OS", "KD7304 BOOT v3.1", "KD7304 v1.0", 3, 4, false, true},
      {"NO OS", "anything", "KD7319 v1.0", 3, 30, false, true},
      {"NO OS", "KD7304 BOOT v2.0", "KD7319 v1.0", 3, 30, false, true},
      {"oCore-III", "V3.2", "anything", 3, 20, true, true},
      {"oCore-III", "V3.0", "", 3, 20, true, true},
      // Another KD7304 boot version keeps the kind of the previous block.
      {"NO OS", "KD7304 BOOT v4.0", "KD7304 v1.0", 3, 3, false, true},
      {"NO OS", "KD7304 BOOT v4.0", "KD7304 v1.0", 2, 2, true, true},
      {"NO OS", "", "KD7304 v1.0", 4, 4, false, true},
      {"NO OS", "KD7304 BOOT v2.0", "KD7305 v1.0", 3, 0, false, false},
      {"oCore-III", "V3.3", "x", 3, 0, false, false},
      {"oCore-II", "V3.1", "x", 3, 0, false, false},
      {"no os", "KD7304 BOOT v3.0", "KD7304 v1.0", 3, 0, false, false},
      {"ADSP-BF533", "ADSP-BF533 v1.1", "ADSP-BLACKFIN533", 3, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.os << " / " << c.boot << " / " << c.hard << " from " << c.before);
    sim::ScannerConfig config = CommandDevice();
    config.command.osVer = c.os;
    config.command.bootVer = c.boot;
    config.command.hardVer = c.hard;
    Model m(config);
    {
      CkVEXZR3Ugd up;
      SetUpUpgrader(up, PatternBytes(1500, 13), "kern");
      // bootKind is preset so the rows where the previous kind is kept can be told apart from rows
      // that set it.
      up.bootKind = c.before;
      int result = up.RunCommandUpgrade();
      auto commands = m.scanner.Commands();
      bool sawAddress = false, sawFileType = false;
      for (const auto& text : commands) {
        // rfind with position 0 matches only at the start, so this is a prefix test.
        sawAddress |= text.rfind("!Address:", 0) == 0;
        sawFileType |= text.rfind("!FileType:", 0) == 0;
      }
      if (c.kind == 0) {
        EXPECT_EQ(result, ParamError);
        EXPECT_EQ(commands.back(), "@Exit");
      } else {
        EXPECT_EQ(result, Success);
        EXPECT_EQ(up.bootKind, c.kind);
        EXPECT_EQ(sawAddress, c.address);
        EXPECT_EQ(sawFileType, c.fileType);
        // Kind 20 always sends address 1 and, with the default frame size of 1024,
        // "!FrameSize:1024".
        if (c.kind == 20) {
          EXPECT_THAT(commands, Contains("!Address:1"));
          EXPECT_THAT(commands, Contains("!FrameSize:1024"));
        }
        if (c.kind == 1) {
          EXPECT_EQ(up.fileType, "");
        }
      }
    }
    if (c.kind == 0) {
      EXPECT_THAT(Texts(), EndsWith("\r\nUnknown Boot Version!\r\n\r\nparam error!\r\n" + kBreak));
    }
  }
}

// For an oCore-III device reached over the pipe or with bulkToSerial set, no "#COMM" speed change
// and no handshake happen: the queries follow the probe directly. The requested frame size of 8180
// is replaced by 4091, so 10000 bytes need three frames.
TEST_F(TextCommand, OCoreOnThePipeAndOnTheVirtualComPortSkipsTheSpeedChange) {
  struct Case {
    const char* name;
    int port;
    int bulkToSerial;
  };
  for (const Case& c : {Case{"data pipe", 0, 0}, Case{"virtual COM port", kCom, 1}}) {
    SCOPED_TRACE(c.name);
    sim::ScannerConfig config = CommandDevice();
    config.command.osVer = "oCore-III";
    config.command.bootVer = "V3.1";
    config.command.hardVer = "KD6452";
    if (c.port == 0) config.usbMode = sim::kUsbPipe;
    if (c.bulkToSerial) config.usbComPort = true;
    Model m(config);
    Bytes block = PatternBytes(10000, 14);
    {
      CkVEXZR3Ugd up;
      SetUpUpgrader(up, block, "appl", 8180);
      up.port = c.port;
      up.bulkToSerial = c.bulkToSerial;
      EXPECT_EQ(up.RunCommandUpgrade(), Success);
      EXPECT_EQ(up.frameSize, 4091);
      EXPECT_EQ(m.scanner.Commands(),
                (std::vector<std::string>{"?OSVer", "?BootVer", "?HardVer", "!DataLens:10000", "!Frames:3",
                                          "!FrameSize:4091", "!Address:1", "!FileType:appl", ">Start", "@Exit"}));
      ASSERT_EQ(m.scanner.Blocks().size(), 1u);
      EXPECT_EQ(m.scanner.Blocks()[0].data, block);
      // usbPipeOpen is back at 0 once the run returns, on both routes.
      EXPECT_EQ(usbPipeOpen.load(), 0);
    }
    EXPECT_THAT(Texts(), HasSubstr("Probing .[<].OK!\r\nMatch SysInfo:\r\n"));
  }
}

// The number of frames is the block size divided by the frame size, rounded up. For example,
// 100000 / 1024 gives 97 full frames plus 672 bytes, so 98 frames. An empty block still sends
// "!DataLens:0" and "!Frames:0" but no frames.
TEST_F(TextCommand, BlockSizesAndFrameCounts) {
  struct Case {
    size_t size;
    int frameSize;
    int frames;
  };
  for (const Case& c : {Case{100000, 1024, 98}, Case{0, 1024, 0}, Case{2048, 1024, 2}, Case{1, 8180, 1}}) {
    SCOPED_TRACE(c.size);
    Model m(CommandDevice());
    Bytes block = PatternBytes(c.size, 15);
    {
      CkVEXZR3Ugd up;
      SetUpUpgrader(up, block, "appl", c.frameSize);
      EXPECT_EQ(up.RunCommandUpgrade(), Success);
      EXPECT_EQ(up.sentBytes, c.frames * c.frameSize);
    }
    auto commands = m.scanner.Commands();
    EXPECT_THAT(commands, Contains("!DataLens:" + std::to_string(c.size)));
    EXPECT_THAT(commands, Contains("!Frames:" + std::to_string(c.frames)));
    auto blocks = m.scanner.Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].frames, c.frames);
    EXPECT_EQ(blocks[0].data, block);
    Bytes written = m.link.Written();
    if (c.frames > 0) {
      // Every frame is frameSize + 5 bytes long, the last one included.
      size_t last = static_cast<size_t>(c.frames - 1) * static_cast<size_t>(c.frameSize);
      EXPECT_EQ(CountBytes(written, FirmwareFrame(block, last, static_cast<size_t>(c.frameSize))), 1u);
    } else {
      // Nothing between ">Start" and "@Exit".
      EXPECT_TRUE(EndsWithBytes(written, Join({CommandPacket(">Start"), CommandPacket("@Exit")})));
      EXPECT_THAT(Texts(), HasSubstr("Setting DataLens = 0 ....OK!\r\nSetting Frames = 0 ....OK!\r\n"));
    }
  }
}

// 8181 is one more than the 8180 accepted above. The refusal comes before "!DataLens" is sent, yet
// "@Exit" still closes the exchange.
TEST_F(TextCommand, FrameSizeBeyondTheFrameBufferIsRefused) {
  Model m(CommandDevice());
  CkVEXZR3Ugd up;
  SetUpUpgrader(up, PatternBytes(20000, 16), "appl", 8181);
  EXPECT_EQ(up.RunCommandUpgrade(), ParamError);
  EXPECT_THAT(m.scanner.Commands(), Not(Contains("!DataLens:20000")));
  EXPECT_EQ(m.scanner.Commands().back(), "@Exit");
}

// Each '!' answer to a frame adds one to errorCount, and the count carries over from earlier
// blocks. Eleven rejections of one frame are survived; the twelfth ends the run with
// TooManyErrors. The log shows the running total: 5 + 12 = 17.
TEST_F(TextCommand, RejectedFramesCountAsErrorsAcrossBlocks) {
  struct Case {
    int rejectTimes;
    int result;
  };
  for (Case c : {Case{11, Success}, Case{12, TooManyErrors}}) {
    SCOPED_TRACE(c.rejectTimes);
    sim::ScannerConfig config = CommandDevice();
    config.rejectFrame = 1;
    config.rejectTimes = c.rejectTimes;
    Model m(config);
    {
      CkVEXZR3Ugd up;
      SetUpUpgrader(up, PatternBytes(3000, 17), "kern");
      up.errorCount = 5;  // from an earlier block: never reset
      EXPECT_EQ(up.RunCommandUpgrade(), c.result);
      // The twelfth rejection ends the run, so the count never grows past 5 + 12.
      EXPECT_EQ(up.errorCount, 5 + std::min(c.rejectTimes, 12));
    }
    if (c.result == TooManyErrors) {
      EXPECT_THAT(Texts(), EndsWith("Send data ..\r\nSend : 33% errors: 17\r\nOver Errors[17]!\r\n" + kBreak));
    } else {
      EXPECT_THAT(Texts(), HasSubstr("\rSend : 100% errors: 16\r\nSystem Config"));
    }
  }
}

// After the last frame, '*' bytes from the scanner keep the final wait going, so 200 s of them
// still succeeds. Silence alone ends the wait with Timeout just over 30 s after the block was
// stored.
TEST_F(TextCommand, FinalWaitKeepAlivesAndSilence) {
  struct Case {
    const char* name;
    int starPeriodMs;  // 0: no '*'
    int finalWaitMs;
    int result;
  };
  const std::vector<Case> cases = {
      {"'*' every 20 s for 200 s", 20000, 200000, Success},
      {"29 s of silence", 0, 29000, Success},
      {"31 s of silence", 0, 31000, Timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScannerConfig config = CommandDevice();
    config.command.finalStarPeriodMs = c.starPeriodMs;
    config.command.finalWaitMs = c.finalWaitMs;
    Model m(config);
    int64_t configuring = 0;
    clock.SetHook([&] {
      // The wait is timed from the first virtual moment the scanner holds the block.
      if (configuring == 0 && m.scanner.Blocks().size() == 1) configuring = NowMs();
    });
    {
      CkVEXZR3Ugd up;
      SetUpUpgrader(up, PatternBytes(2000, 18), "kern");
      EXPECT_EQ(up.RunCommandUpgrade(), c.result);
    }
    clock.SetHook(nullptr);
    int64_t waited = NowMs() - configuring;
    if (c.result == Success) {
      EXPECT_GE(waited, c.finalWaitMs);
      EXPECT_LT(waited, c.finalWaitMs + 20);
    } else {
      EXPECT_GT(waited, 30000);
      EXPECT_LT(waited, 30020);
      EXPECT_THAT(Texts(), EndsWith("System Config ....." + std::string(29, '.') + "\r\nOver time!\r\n" + kBreak));
    }
  }
}

// For a boot block of bootKind 2 or 4, the closing sends "@Exit", then the "~upDate~" frame 500 ms
// later, then "@Exit" for the last block or "@NextDown" when more follow. Without a boot block
// only that last packet is sent, and BlockDone keeps the log and the link open.
TEST_F(TextCommand, ClosingCommands) {
  struct Case {
    const char* name;
    const char* bootVer;
    int bootBlock, lastBlock;
    int result;
    bool reboot;
  };
  const std::vector<Case> cases = {
      {"more blocks follow", "KD7304 BOOT v3.0", 0, 0, BlockDone, false},
      {"boot block of kind 2, more follow", "KD7304 BOOT v2.0", 1, 0, BlockDone, true},
      {"boot block of kind 2, last", "KD7304 BOOT v2.0", 1, 1, Success, true},
      {"boot block of kind 4, last", "KD7304 BOOT v3.1", 1, 1, Success, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScannerConfig config = CommandDevice();
    config.command.bootVer = c.bootVer;
    Model m(config);
    int64_t exitAt = -1, rebootAt = -1;
    clock.SetHook([&] {
      auto commands = m.scanner.Commands();
      for (const auto& text : commands) {
        if (text == "@Exit" && exitAt < 0) exitAt = NowMs();
        if (text == "~upDate~" && rebootAt < 0) rebootAt = NowMs();
      }
    });
    {
      CkVEXZR3Ugd up;
      SetUpUpgrader(up, PatternBytes(1000, 19), "boot");
      up.bootBlock = c.bootBlock;
      up.lastBlock = c.lastBlock;
      EXPECT_EQ(up.RunCommandUpgrade(), c.result);
      clock.SetHook(nullptr);
      EXPECT_EQ(up.stage, Finished);
      const Bytes tail = c.lastBlock ? CommandPacket("@Exit") : CommandPacket("@NextDown");
      Bytes written = m.link.Written();
      if (c.reboot) {
        EXPECT_TRUE(EndsWithBytes(written, Join({CommandPacket("@Exit"), DictateFrame("~upDate~"), tail})));
        // The gap between "@Exit" and "~upDate~" is measured in virtual time by the hook.
        EXPECT_EQ(rebootAt - exitAt, 500);
      } else {
        EXPECT_TRUE(EndsWithBytes(written, tail));
        EXPECT_EQ(CountBytes(written, CommandPacket("@Exit")), 0u);
        EXPECT_EQ(CountBytes(written, DictateFrame("~upDate~")), 0u);
      }
      if (c.result == BlockDone) {
        // The log and the link stay open for the next block.
        EXPECT_EQ(up.channel.isOpen, 1);
        EXPECT_TRUE(m.link.SerialOpen());
        EXPECT_NE(up.logFile, nullptr);
      }
    }
    std::string texts = Texts();
    if (c.result == BlockDone) {
      EXPECT_THAT(texts, EndsWith("==== Upgrade Current Block SUCCESS! ====\r\n"
                                  "\r\n>>>>>Will Download Next Block! Waiting ......\r\n"));
      // The "===== End" marker is written only when the whole run ends, never after BlockDone.
      EXPECT_EQ(RawLog().find("===== End"), std::string::npos);
    }
  }
}

// The second run reopens at 9600 baud and probes again. The log file stays open, so "===== Start"
// appears once while the per-block initialization line appears twice.
TEST_F(TextCommand, NextBlockStartsOverAt9600Baud) {
  Model m(CommandDevice());
  Bytes first = PatternBytes(1500, 20), second = PatternBytes(2500, 21);
  CkVEXZR3Ugd up;
  SetUpUpgrader(up, first, "kern");
  up.lastBlock = 0;
  EXPECT_EQ(up.RunCommandUpgrade(), BlockDone);
  up.firmwarePath = BlockFile("second.bin", second);
  up.SetFileType("appl");
  up.lastBlock = 1;
  EXPECT_EQ(up.RunCommandUpgrade(), Success);
  EXPECT_EQ(m.link.SerialOpenRates(), (std::vector<int>{9600, 115200, 9600, 115200}));
  auto blocks = m.scanner.Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].data, first);
  EXPECT_EQ(blocks[1].data, second);
  EXPECT_EQ(Count(Texts(), "Initialization Param....."), 2u);
  EXPECT_EQ(Count(RawLog(), "===== Start"), 1u);
}

// The failures of the exchange, each with its result and its log text.
TEST_F(TextCommand, FailureTable) {
  struct Row {
    const char* situation;
    std::function<void(sim::ScannerConfig&)> model;
    std::function<void(CkVEXZR3Ugd&)> params;
    int result;
    std::string logEnd;
    bool exitSent;
  };
  // refuse returns a model tweak that makes the scanner refuse the first command starting with
  // prefix.
  auto refuse = [](const char* prefix) {
    return [prefix](sim::ScannerConfig& c) { c.refuseCommand = prefix; };
  };
  const std::string unknown = " Unknown error!\r\n" + kBreak;
  const std::vector<Row> rows = {
      {"link does not open", nullptr, [](CkVEXZR3Ugd& up) { up.port = 9; }, OpenPortFailed,
       "Open COM9 With 9600 ....\r\n=== Open COM9 Fail!===\r\n", false},
      {"probe fails", SilentAt("rom"), nullptr, UnknownError, ".....5s Unknown error!\r\n" + kBreak, false},
      {"speed command refused", refuse("#COMM"), nullptr, UnexpectedByte,
       "Change COM3 BaudRate to 115200....\r\nReceive unknown character:[0x31]!\r\n" + kBreak, true},
      {"speed command unanswered", SilentAt("command:#COMM"), nullptr, Timeout,
       "Change COM3 BaudRate to 115200....\r\nOver time!\r\n" + kBreak, true},
      {"speed command damaged", [](sim::ScannerConfig& c) { c.corruptReplyTo = "#COMM"; }, nullptr, UnknownError,
       "Change COM3 BaudRate to 115200...." + unknown, true},
      {"percent handshake fails", SilentAt("percent"), nullptr, UnknownError,
       "HandShaking ..... 00  00  00  00  00  00 " + unknown, true},
      {"queries unanswered", SilentAt("command:?OSVer"), nullptr, ParamError,
       "Match SysInfo:\r\n?OSVer: ?BootVer: ?HardVer: Unknown Boot Version!\r\n\r\nparam error!\r\n" + kBreak, true},
      {"block file missing", nullptr, [](CkVEXZR3Ugd& up) { up.firmwarePath += ".gone"; }, OpenFileFailed,
       "Open Firmware file....\r\nOpen File(" + folder.File("block.bin.gone") + ") fail!\r\n" + kBreak, true},
      {"DataLens refused", refuse("!DataLens"), nullptr, UnknownError, "Setting DataLens = 3000 ...." + unknown, true},
      {"Frames refused", refuse("!Frames"), nullptr, UnknownError, "Setting Frames = 3 ...." + unknown, true},
      {"FrameSize refused", refuse("!FrameSize"), nullptr, UnknownError, "Setting Frame size = 1024 ...." + unknown,
       true},
      {"Address refused",
       [](sim::ScannerConfig& c) {
         // bootKind 2 makes "!Address" part of the exchange, and "kern" gives 0x20010000 as in the
         // address table.
         c.command.bootVer = "KD7304 BOOT v2.0";
         c.refuseCommand = "!Address";
       },
       nullptr, UnknownError, "Setting Address = 0x20010000 ...." + unknown, true},
      {"FileType refused", refuse("!FileType"), nullptr, UnknownError, "Setting filetype = kern ...." + unknown, true},
      {"Start refused", refuse(">Start"), nullptr, UnknownError, "Updating Start Sign ....." + unknown, true},
      {"Start damaged", [](sim::ScannerConfig& c) { c.corruptReplyTo = ">Start"; }, nullptr, UnknownError,
       "Updating Start Sign ....." + unknown, true},
      {"frame unanswered", SilentAt("frame:1"), nullptr, Timeout,
       "Send data ..\r\nSend : 33% errors: 0\r\nOver time!\r\n" + kBreak, true},
      {"frame answered with another byte", StrayAt("frame:2", {'Q'}), nullptr, UnexpectedByte,
       "Send data ..\r\nSend : 66% errors: 0\r\nReceive unknown character:[0x51]!\r\n" + kBreak, true},
      {"final answer outside the set", StrayAt("final", {'Q'}), nullptr, UnexpectedByte,
       "System Config .....\r\nReceive unknown character:[0x51]!\r\n" + kBreak, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.situation);
    sim::ScannerConfig config = CommandDevice();
    if (row.model) row.model(config);
    Model m(config);
    {
      CkVEXZR3Ugd up;
      SetUpUpgrader(up, PatternBytes(3000, 22), "kern");
      if (row.params) row.params(up);
      EXPECT_EQ(up.RunCommandUpgrade(), row.result);
      EXPECT_EQ(up.stage, Finished);
      EXPECT_EQ(up.channel.isOpen, 0);
    }
    EXPECT_THAT(Texts(), EndsWith(row.logEnd));
    EXPECT_THAT(RawLog(), HasSubstr("\r\n===== End: "));
    // "@Exit" goes out after a failure unless the link did not open or the
    // probe failed.
    Bytes written = m.link.Written();
    if (row.exitSent) {
      EXPECT_TRUE(EndsWithBytes(written, CommandPacket("@Exit")));
    } else {
      EXPECT_EQ(CountBytes(written, CommandPacket("@Exit")), 0u);
    }
  }
}

// The link opens but the probe gets no answer, so no command exchange starts and no "@Exit" is
// written.
TEST_F(TextCommand, ProbeFailureSendsNoExit) {
  sim::ScannerConfig config = CommandDevice();
  config.silentAt = "rom";
  Model m(config);
  {
    CkVEXZR3Ugd up;
    SetUpUpgrader(up, PatternBytes(100, 23), "kern");
    EXPECT_EQ(up.RunCommandUpgrade(), UnknownError);
  }
  EXPECT_EQ(CountBytes(m.link.Written(), CommandPacket("@Exit")), 0u);
}

// The block file is opened a second time after ">Start" to send the frames. Removing it while
// ">Start" is the last command makes that second open fail with OpenFileFailed.
TEST_F(TextCommand, BlockFileGoneBeforeTheSecondOpen) {
  Model m(CommandDevice());
  CkVEXZR3Ugd up;
  SetUpUpgrader(up, PatternBytes(3000, 24), "kern");
  clock.SetHook([&] {
    auto commands = m.scanner.Commands();
    // The hook runs with the virtual clock, so the file is already gone before the frames are
    // read.
    if (!commands.empty() && commands.back() == ">Start") std::remove(up.firmwarePath.c_str());
  });
  EXPECT_EQ(up.RunCommandUpgrade(), OpenFileFailed);
  clock.SetHook(nullptr);
  EXPECT_THAT(Texts(), EndsWith("Send data ..\r\nOpen File(" + up.firmwarePath + ") fail!\r\n" + kBreak));
}

// A break while frames are going out returns UserBreak and closes the serial port. During the
// parameter commands it surfaces as a refused command, UnknownError, with no "@Exit". During the
// final wait (stage Configuring) it returns UserBreak.
TEST_F(TextCommand, StopWhileSendingFramesAndWhileWaitingForAReply) {
  {
    Model m(CommandDevice());
    CkVEXZR3Ugd up;
    SetUpUpgrader(up, PatternBytes(100000, 25), "appl");
    clock.SetHook([&] {
      if (up.sentBytes >= 2 * 1024) up.userBreak = 1;
    });
    EXPECT_EQ(up.RunCommandUpgrade(), UserBreak);
    clock.SetHook(nullptr);
    EXPECT_FALSE(m.link.SerialOpen());
    // The break is raised once 2048 bytes are counted, and no third frame follows: 2048 of 100000
    // bytes is logged as 2%.
    EXPECT_EQ(up.sentBytes, 2 * 1024);
    EXPECT_THAT(Texts(), EndsWith("Send data ..\r\nSend : 2% errors: 0\r\nUser Break!\r\n"));
  }
  {
    // A stop during the parameter commands ends as a refused command.
    Model m(CommandDevice());
    CkVEXZR3Ugd up;
    SetUpUpgrader(up, PatternBytes(3000, 26), "kern");
    clock.SetHook([&] {
      auto commands = m.scanner.Commands();
      if (!commands.empty() && commands.back() == "!Frames:3") up.userBreak = 1;
    });
    EXPECT_EQ(up.RunCommandUpgrade(), UnknownError);
    clock.SetHook(nullptr);
    EXPECT_FALSE(m.link.SerialOpen());
    EXPECT_EQ(m.scanner.Commands().back(), "!Frames:3");  // no "@Exit" on a closed link
    EXPECT_THAT(Texts(), EndsWith("Setting Frames = 3 .... Unknown error!\r\n" + kBreak));
  }
  {
    Model m(CommandDevice());
    CkVEXZR3Ugd up;
    SetUpUpgrader(up, PatternBytes(3000, 27), "kern");
    clock.SetHook([&] {
      if (up.stage == Configuring) up.userBreak = 1;
    });
    EXPECT_EQ(up.RunCommandUpgrade(), UserBreak);
    clock.SetHook(nullptr);
    EXPECT_FALSE(m.link.SerialOpen());
    EXPECT_THAT(Texts(), EndsWith("System Config .....\r\nUser Break!\r\n"));
  }
}

// These tests drive one step at a time on a channel opened straight at 115200, with no probe or
// commands before it.
class CommandSteps : public ProtocolTest {
 protected:
  void Open(CkVEXZR3Ugd& up) { ASSERT_EQ(up.channel.Open(kCom, 115200), 1); }
};

// For one frame, '*' accepts it, and each '!' counts an error and resends the same frame. The
// twelfth '!' gives TooManyErrors, any other byte gives UnexpectedByte, and silence gives Timeout.
TEST_F(CommandSteps, FirmwareFrameAnswers) {
  const std::vector<FrameAnswers> cases = {
      {"accepted", {'*'}, 0, 1, 0},
      {"eleven '!' then '*'", {'!', '!', '!', '!', '!', '!', '!', '!', '!', '!', '!', '*'}, 0, 12, 11},
      {"twelve '!'", {'!'}, TooManyErrors, 12, 12},
      {"another byte", {'!', 'Z'}, UnexpectedByte, 2, 1},
      {"no answer", {}, Timeout, 1, 0},
  };
  for (const FrameAnswers& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    device.Send({'*', 0x55});  // stale input, dropped before the send
    device.OnWrite(AnswerInTurn(c.answers, 7));
    CkVEXZR3Ugd up;
    Open(up);
    up.frameSize = 100;
    Bytes data = PatternBytes(100, 28);
    // The buffer is 0xEE past the 100 data bytes. Every write must equal FirmwareFrame(data, 0,
    // 100), so only frameSize bytes go between the 0x02 and the CRC, each in one block write.
    std::vector<uint8_t> frame(CkVEXZR3Ugd::kMaxFrameSize + 5, 0xEE);
    std::copy(data.begin(), data.end(), frame.begin());
    int64_t t0 = NowMs();
    EXPECT_EQ(up.SendFirmwareFrame(frame.data()), c.result);
    auto writes = device.Writes();
    ASSERT_EQ(writes.size(), c.sends);
    for (const auto& w : writes) EXPECT_EQ(w.bytes, FirmwareFrame(data, 0, 100));  // one block write each
    EXPECT_EQ(up.errorCount, c.errors);
    ExpectFrameEnd(up, c, NowMs() - t0, 5000, 6);
  }
}

// The final wait ends on '^' with result 0, and on '!' with result 0 plus one error. '%' gives
// UnknownError, and any other byte gives UnexpectedByte, kept in badByte. '*' restarts the 30 s
// silence limit.
TEST_F(CommandSteps, FinalWaitAnswers) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint8_t>> script;  // ms after the start, byte
    int result;
    int errors;
    int minMs, maxMs;
  };
  std::vector<std::pair<int, uint8_t>> stars;
  // Keep-alives arrive at 29, 58, 87, 116 and 145 s, each under 30 s after the previous one.
  for (int k = 1; k <= 5; ++k) stars.push_back({29000 * k, '*'});
  auto then = [&](int at, uint8_t b) {
    auto s = stars;
    s.push_back({at, b});
    return s;
  };
  const std::vector<Case> cases = {
      {"stored", {{500, '^'}}, 0, 0, 500, 505},
      {"stored with one error", {{500, '!'}}, 0, 1, 500, 505},
      {"failed", {{500, '%'}}, UnknownError, 0, 500, 505},
      {"another byte", {{500, 'Q'}}, UnexpectedByte, 0, 500, 505},
      {"'*' every 29 s, then stored", then(5 * 29000 + 29000, '^'), 0, 0, 174000, 174005},
      {"silence after the last '*'", stars, Timeout, 0, 5 * 29000 + 30000, 5 * 29000 + 30010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    CkVEXZR3Ugd up;
    Open(up);
    int64_t t0 = NowMs();
    for (const auto& [at, b] : c.script) device.SendAt(t0 + at, {b});
    EXPECT_EQ(up.AwaitSystemConfig(), c.result);
    int took = static_cast<int>(NowMs() - t0);
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    EXPECT_EQ(up.errorCount, c.errors);
    if (c.result == UnexpectedByte) {
      EXPECT_EQ(up.badByte, 'Q');
    }
  }
}

}  // namespace
}  // namespace tolvar::test
