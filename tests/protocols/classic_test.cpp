// The classic serial protocol: whole blocks against the virtual scanner, and
// its steps against scripted bytes, all in virtual time.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <map>
#include <memory>

#include "platform/program_folder.h"
#include "protocol_fixture.h"
#include "protocols/dictate_frame.h"
#include "protocols/proxy_loader.h"
#include "protocols/upgrader.h"
#include "sim/adapters/in_process.h"
#include "sim/stand_in_loaders.h"
#include "sim/virtual_scanner.h"

namespace tolvar::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Runs the classic upgrader against either the scanner model behind an in-process adapter or a
// scripted device, both on the fixture's virtual clock.
class Classic : public ProtocolTest {
 protected:
  // The stand-in proxy loaders beside the program.
  void SetUp() override { ASSERT_TRUE(sim::WriteStandInLoaders(folder.path())); }
  // Only the port, the loader and the block file are set. The address and rate stay at their
  // defaults, which the logs show as address 1 and 115200.
  void SetUpUpgrader(CkVEXUgd& up, const Bytes& block) {
    up.port = kCom;
    up.SetLoaderName("RomSST16.bin");
    up.firmwarePath = BlockFile("block.bin", block);
  }
  // The same upgrader with an open channel to the scripted device, for
  // running single steps.
  void OpenAt(CkVEXUgd& up, int baud) { ASSERT_EQ(up.channel.Open(kCom, baud), 1); }
};

Bytes Image(const std::string& name) { return sim::StandInLoader(name); }

TEST_F(Classic, WholeBlockAgainstTheDeviceModel) {
  // 1000 bytes at frame size 254 need 4 frames, because 3 frames carry only 762.
  Bytes block = PatternBytes(1000, 1);
  sim::VirtualScanner scanner(ClassicDevice());
  sim::InProcessAdapter link(scanner, kCom);
  CkVEXUgd up;
  SetUpUpgrader(up, block);

  EXPECT_EQ(up.RunClassicUpgrade(), Success);
  EXPECT_EQ(up.stage, Finished);
  EXPECT_EQ(up.totalBytes, 1000);
  EXPECT_EQ(up.frameSize, 254);
  // The device got 4 * 254 = 1016 bytes, but sentBytes stops at the 1000 bytes of the file.
  EXPECT_EQ(up.sentBytes, 1000);  // the padded last frame counts only the file's bytes
  EXPECT_EQ(up.errorCount, 0);
  EXPECT_FALSE(link.SerialOpen());
  // The port is opened at 9600 for probing and the loader, then opened again at the fast rate for
  // the block.
  EXPECT_EQ(link.SerialOpenRates(), (std::vector<int>{9600, 115200}));

  // 4 frames; the last one carries 238 file bytes and then the last 16 bytes
  // of the third frame.
  auto blocks = scanner.Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].frames, 4);
  EXPECT_EQ(blocks[0].frameSize, 254);
  EXPECT_EQ(blocks[0].address, 1);
  ASSERT_EQ(blocks[0].data.size(), 4u * 254);
  EXPECT_EQ(Bytes(blocks[0].data.begin(), blocks[0].data.begin() + 1000), block);
  // The 16 padding bytes equal block[746..762), the tail of the third frame, so the last frame is
  // filled from what the buffer still held.
  EXPECT_EQ(Bytes(blocks[0].data.begin() + 1000, blocks[0].data.end()), Bytes(block.begin() + 746, block.begin() + 762));

  Bytes loader = Image("RomSST16.bin");
  ASSERT_EQ(scanner.ProxyLoaders().size(), 1u);
  EXPECT_EQ(scanner.ProxyLoaders()[0], loader);  // the stored image holds 115200 already

  EXPECT_EQ(Texts(),
            "Initial Param ....SUCCESSED!\r\nOpen COM3 With 9600 ....OK!\r\n"
            "Probing .OK!\r\nWaiting < ......OK!\r\n"
            "\rSend Proxy ...100%"
            "\r\nModify COM3 Baudrate 9600 to 115200 ....OK!\r\nHandShake....Big Frame.....OK!\r\n"
            "Setting Address = 1 ....OK!\r\nSetting Frames = 0x0004 ....OK!\r\nFrame Size = 0x00FE ....OK!\r\n"
            "Upgrade Data....\r\n\rSend : 100% errors: 0"
            "\r\nErasing flash ...OK!\r\nProgramming ...OK!\r\n"
            "\r\n=== DOWNLOAD FINISHED(SUCCESSFUL)! ===\r\n");
}

TEST_F(Classic, SmallFramesWhenTheDeviceNeverEchoesThePercentSign) {
  Bytes block = PatternBytes(5000, 2);
  sim::ScannerConfig config = ClassicDevice();
  // With bigFrame off the device never echoes '%', so the upgrader falls back to 14-byte frames.
  config.classic.bigFrame = false;
  sim::VirtualScanner scanner(config);
  sim::InProcessAdapter link(scanner, kCom);
  CkVEXUgd up;
  SetUpUpgrader(up, block);
  // 0x1234 is 4660, which is how the address appears in the log.
  up.address = 0x1234;
  up.baudRate = 57600;

  EXPECT_EQ(up.RunClassicUpgrade(), Success);
  EXPECT_EQ(up.frameSize, 14);
  // Six requests of 100 ms, each logging the silence as 00, and no big frame.
  std::string texts = Texts();
  // Six '%' requests (one plus five retries) go unanswered, and each silence is logged as 00.
  EXPECT_THAT(texts, HasSubstr("HandShake.... 00  00  00  00  00  00 OK!\r\nSetting Address = 4660 ...."));
  EXPECT_THAT(texts, HasSubstr("Setting Frames = 0x0166 ....OK!\r\nFrame Size = 0x000E ...."));
  auto sessions = link.Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1].baud, 57600);
  // Six '%' handshakes, then '?', then the address 0x1234 as two bytes and the frame count 358 =
  // 0x0166 as two bytes, high byte first.
  const Bytes opening = {'%', '%', '%', '%', '%', '%', '?', 0x12, 0x34, 0x01, 0x66};
  ASSERT_GT(sessions[1].written.size(), opening.size());
  EXPECT_EQ(Bytes(sessions[1].written.begin(), sessions[1].written.begin() + 11), opening);

  auto blocks = scanner.Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  // 5000 / 14 is 357.1, so 358 frames.
  EXPECT_EQ(blocks[0].frames, 358);
  EXPECT_EQ(blocks[0].address, 0x1234);
  EXPECT_EQ(Bytes(blocks[0].data.begin(), blocks[0].data.begin() + 5000), block);
  // The proxy loader carries the fast rate.
  auto loaders = scanner.ProxyLoaders();
  ASSERT_EQ(loaders.size(), 1u);
  // Bytes 4 to 7 of the loader hold 57600 = 0x0000E100, low byte first.
  EXPECT_EQ(Bytes(loaders[0].begin() + 4, loaders[0].begin() + 8), (Bytes{0x00, 0xE1, 0x00, 0x00}));
}

TEST_F(Classic, ParameterCheckComesBeforeAnyPort) {
  struct Case {
    int address;
    uint32_t baud;
    bool path, loader;
    int expected;
  };
  // A port that does not open shows that the check was passed.
  const std::vector<Case> cases = {
      {5, 115200, true, true, ParamError},      {4, 115200, true, true, ParamError},
      {399, 115200, true, true, ParamError},    {3, 115200, true, true, OpenPortFailed},
      {400, 115200, true, true, OpenPortFailed}, {0, 115200, true, true, OpenPortFailed},
      {1, 120, true, true, OpenPortFailed},     {1, 976000, true, true, OpenPortFailed},
      {1, 119, true, true, ParamError},         {1, 976001, true, true, ParamError},
      {1, 4000000000u, true, true, ParamError}, {1, 115200, false, true, ParamError},
      {1, 115200, true, false, ParamError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.address << " " << c.baud << " " << c.path << c.loader);
    ScriptedDevice device;
    int64_t t0 = NowMs();
    {
      CkVEXUgd up;
      // No device answers on port 9, so passing the check ends in OpenPortFailed.
      up.port = 9;  // no such port
      up.address = c.address;
      up.baudRate = c.baud;
      if (c.path) up.firmwarePath = "/any/block.bin";
      if (c.loader) up.SetLoaderName("RomSST16.bin");
      EXPECT_EQ(up.RunClassicUpgrade(), c.expected);
      EXPECT_EQ(up.stage, Finished);
    }
    if (c.expected == ParamError) {
      EXPECT_EQ(Texts(), "Initial Param ....\r\nparam error!\r\n" + kBreak);
      EXPECT_EQ(NowMs(), t0);  // not even the pause before the open
    } else {
      // A passed check goes on to open the port at 9600.
      EXPECT_EQ(Texts(), "Initial Param ....SUCCESSED!\r\nOpen COM9 With 9600 ....\r\n=== Open COM9 Fail!===\r\n");
    }
  }
}

TEST_F(Classic, ProbeWindowsEndInUnknownErrorAfterTheSeventh) {
  ScriptedDevice device;  // silent at every rate
  CkVEXUgd up;
  SetUpUpgrader(up, PatternBytes(100, 3));
  int64_t t0 = NowMs();
  EXPECT_EQ(up.RunClassicUpgrade(), UnknownError);
  std::string windows;
  // Six five-second windows each end in [3F]; the seventh ends the run with Unknown error.
  for (int i = 0; i < 6; ++i) windows += ".....5s[3F]";
  EXPECT_EQ(Texts(), "Initial Param ....SUCCESSED!\r\nOpen COM3 With 9600 ....OK!\r\nProbing ." + windows +
                         ".....5s Unknown error!\r\n" + kBreak);
  // Each window tried the application at 115200 with one '?', then went back
  // to 9600 and probed about every 4 ms.
  auto opens = device.Opens();
  // One open at 9600, then in each of the seven windows one open at 115200 and one back at 9600: 1
  // + 14 = 15.
  ASSERT_EQ(opens.size(), 15u);
  for (size_t i = 1; i < opens.size(); ++i) EXPECT_EQ(opens[i].baud, i % 2 ? 115200 : 9600) << i;
  size_t probes = 0;
  for (const auto& w : device.Writes()) {
    EXPECT_EQ(w.bytes, Bytes{'?'});
    if (w.baud == 9600) ++probes;
  }
  // A '?' about every 4 ms over a 5 s window gives about 1250 probes per window.
  EXPECT_GT(probes, 7u * 1240);
  EXPECT_LT(probes, 7u * 1260);
  int64_t took = NowMs() - t0;
  // One second of pause before the open, then a little over 6.1 s for each of the seven windows.
  EXPECT_GT(took, 1000 + 7 * 6100);
  EXPECT_LT(took, 1000 + 7 * 6250);
}

TEST_F(Classic, ApplicationAnsweringEveryProbeGetsTwoRebootsThenParamError) {
  ScriptedDevice device;
  // The reboot request the upgrader sends to a running application.
  const Bytes update = DictateFrame("~upDate~");
  device.OnWrite([&](ScriptedDevice& d, const ScriptedDevice::Write& w) {
    // Every '?' gets "!!!", so the probe keeps finding the application and never the boot ROM.
    if (w.bytes == Bytes{'?'}) d.Send({'!', '!', '!'}, 1);
    if (w.bytes == update) d.Send({0x06}, 5);
  });
  CkVEXUgd up;
  SetUpUpgrader(up, PatternBytes(100, 3));
  EXPECT_EQ(up.RunClassicUpgrade(), ParamError);
  size_t reboots = 0;
  for (const auto& w : device.Writes()) reboots += w.bytes == update;
  // After two reboots the upgrader stops rebooting and reports ParamError with "Select USB
  // Protocol".
  EXPECT_EQ(reboots, 2u);
  EXPECT_EQ(Texts(),
            "Initial Param ....SUCCESSED!\r\nOpen COM3 With 9600 ....OK!\r\n"
            "Probing .\r(...Reboot(~UpDate~)...)\rProbing .\r(...Reboot(~UpDate~)...)\r"
            "Probing .Fail:Select USB Protocol!\r\nparam error!\r\n" +
                kBreak);
}

TEST_F(Classic, ProbeReachesTheApplicationAndWaitsForTheBootRom) {
  // Silent at 9600 until the application at 115200 took "~upDate~"; then
  // the boot ROM answers '!' and '<'.
  ScriptedDevice device;
  bool inRom = false;
  device.OnWrite([&](ScriptedDevice& d, const ScriptedDevice::Write& w) {
    if (w.baud == 115200 && w.bytes == Bytes{'?'}) d.Send({'!'}, 2);
    if (w.baud == 115200 && w.bytes == DictateFrame("~upDate~")) {
      d.Send({0x06}, 2);
      inRom = true;
    }
    if (w.baud == 9600 && inRom && w.bytes == Bytes{'?'}) {
      d.Send({'!'}, 1);
      d.Send({'<'}, 2500);  // later than the 2 s "Waiting <" limit
      inRom = false;
    }
  });
  CkVEXUgd up;
  OpenAt(up, 9600);
  up.port = kCom;
  EXPECT_EQ(up.ProbeBootRom(), 0);
  // The first wait for '<' gives up after 2 s. The next probe sees the late '<' at once and logs
  // it as [<].
  EXPECT_EQ(Texts(), "Probing ......5s[3F]OK!\r\nWaiting < ......Fail!\r\nProbing .[<].OK!\r\n");
}

TEST_F(Classic, RebootFromApplicationAlwaysReturnsAt9600) {
  const Bytes update = DictateFrame("~upDate~");
  struct Case {
    const char* name;
    Bytes probeAnswer;   // to '?' at 115200; empty: silence
    Bytes updateAnswer;  // to "~upDate~"; empty: silence
    int result;
    bool updateSent;
  };
  // The table lists what the application answers at 115200 and the result of
  // RebootFromApplication.
  const std::vector<Case> cases = {
      {"no application", {}, {}, 0, false},
      {"application acknowledges", {'!'}, {0x06}, 0, true},
      {"application refuses", {'!'}, {0x15}, UnknownError, true},
      {"application does not answer the reboot", {'!'}, {}, Timeout, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    device.OnWrite([&](ScriptedDevice& d, const ScriptedDevice::Write& w) {
      if (w.baud != 115200) return;
      if (w.bytes == Bytes{'?'} && !c.probeAnswer.empty()) d.Send(c.probeAnswer, 20);
      if (w.bytes == update && !c.updateAnswer.empty()) d.Send(c.updateAnswer, 20);
    });
    CkVEXUgd up;
    up.port = kCom;
    OpenAt(up, 9600);
    EXPECT_EQ(up.RebootFromApplication(), c.result);
    EXPECT_EQ(up.channel.isOpen, 1);
    auto opens = device.Opens();
    // Opens: 9600 from OpenAt, 115200 for the application, then 9600 again in every case.
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(opens[1].baud, 115200);
    EXPECT_EQ(opens[2].baud, 9600);
    auto writes = device.Writes();
    ASSERT_EQ(writes.size(), c.updateSent ? 2u : 1u);
    EXPECT_EQ(writes[0].bytes, Bytes{'?'});
    // The '?' goes out 100 ms after the port is opened at 115200.
    EXPECT_EQ(writes[0].atMs - opens[1].atMs, 100);
    if (c.updateSent) {
      EXPECT_EQ(writes[1].bytes, update);
    }
  }
  // The port does not open at 115200: the probe gives up.
  ScriptedDevice device;
  CkVEXUgd up;
  up.port = kCom;
  OpenAt(up, 9600);
  device.refuseBaud = 115200;
  // When the port will not open at 115200, RebootFromApplication returns UserBreak.
  EXPECT_EQ(up.RebootFromApplication(), UserBreak);
}

TEST_F(Classic, BlockOfMoreThan65535FramesIsRefused) {
  // The frame count travels as 16 bits; a bigger block would be cut short.
  sim::ScannerConfig config = ClassicDevice();
  config.classic.bigFrame = false;
  sim::VirtualScanner scanner(config);
  sim::InProcessAdapter link(scanner, kCom);
  CkVEXUgd up;
  // 65535 * 14 + 1 bytes need 65536 frames of 14 bytes, one more than 16 bits can count.
  SetUpUpgrader(up, Bytes(65535 * 14 + 1, 0x5A));
  EXPECT_EQ(up.RunClassicUpgrade(), ParamError);
  EXPECT_TRUE(scanner.Blocks().empty());
  // The size is refused after the address step and before any frame is sent.
  EXPECT_THAT(Texts(), EndsWith("Setting Address = 1 ....\r\nparam error!\r\n" + kBreak));
}

TEST_F(Classic, ProbeStepFailures) {
  struct Case {
    const char* name;
    std::function<void(ScriptedDevice&)> script;
    int probeEnabled;
    int expected;
    std::string texts;
    // maxMs is the longest the step may take in virtual time.
    int maxMs;
  };
  const std::vector<Case> cases = {
      {"input never stops while draining",
       [](ScriptedDevice& d) {
         // A byte every millisecond for 6 s never lets the input go quiet; the drain gives up with
         // Timeout by about 5 s.
         for (int t = 0; t < 6000; ++t) d.SendAt(NowMs() + t, {0x55});
       },
       1, Timeout, "Probing .", 5010},
      {"a byte other than '<' after '!'",
       [](ScriptedDevice& d) {
         d.OnWrite([](ScriptedDevice& dev, const ScriptedDevice::Write&) {
           dev.Send({'!'}, 1);
           // The 'x' comes 50 ms after the '!' and ends the wait for '<' with UnexpectedByte.
           dev.Send({'x'}, 50);
         });
       },
       1, UnexpectedByte, "Probing .OK!\r\nWaiting < ......", 100},
      {"seven unexpected answers",
       [](ScriptedDevice& d) { d.OnWrite([](ScriptedDevice& dev, const ScriptedDevice::Write&) { dev.Send({0xE5}, 1); }); },
       1, UnknownError, "Probing .[E5][E5][E5][E5][E5][E5]", 100},
      {"no probing: waits without limit for '<'",
       [](ScriptedDevice& d) { d.SendAt(NowMs() + 100000, {'<'}); }, 0, 0, "Waiting < ......OK!\r\n", 100010},
      {"no probing: another byte",
       [](ScriptedDevice& d) { d.SendAt(NowMs() + 50, {'?'}); }, 0, UnexpectedByte, "Waiting < ......", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    c.script(device);
    int64_t t0 = NowMs();
    {
      CkVEXUgd up;
      up.port = kCom;
      up.probeEnabled = c.probeEnabled;
      OpenAt(up, 9600);
      EXPECT_EQ(up.ProbeBootRom(), c.expected);
      if (c.expected == UnexpectedByte) {
        // badByte keeps the byte that ended the step.
        EXPECT_EQ(up.badByte, c.probeEnabled ? 'x' : '?');
      }
      EXPECT_LE(NowMs() - t0, c.maxMs);
      if (c.probeEnabled == 0) {
        EXPECT_TRUE(device.Writes().empty());
      }
    }
    EXPECT_EQ(Texts(), c.texts);
  }
}

TEST_F(Classic, ProxyLoaderGoesOutIn32ByteChunksWithTheFastRate) {
  struct Case {
    std::string name;
    uint32_t baud;
    Bytes rateBytes;
  };
  // Each rate goes into the loader as four bytes, low byte first: 115200 is 0x0001C200, 57600 is
  // 0x0000E100 and 976000 is 0x000EE480.
  for (const Case& c : {Case{"7312SST-D.bin", 115200, {0x00, 0xC2, 0x01, 0x00}},
                        Case{"RomSST16.bin", 57600, {0x00, 0xE1, 0x00, 0x00}},
                        Case{"7312SST-D.bin", 976000, {0x80, 0xE4, 0x0E, 0x00}}}) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.baud));
    ScriptedDevice device;
    CkVEXUgd up;
    up.SetLoaderName(c.name);
    up.baudRate = c.baud;
    OpenAt(up, 9600);
    int64_t t0 = NowMs();
    EXPECT_EQ(up.SendProxyLoader(), 0);
    Bytes expected = Image(c.name);
    std::copy(c.rateBytes.begin(), c.rateBytes.end(), expected.begin() + 4);
    EXPECT_EQ(device.Written(), expected);
    // The first four bytes of the image are sent as they are stored.
    EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 4), (Bytes{0x00, 0x00, 0x00, 0xEA}));
    // Byte k goes out in chunk k / 32, 3 ms after the one before.
    auto writes = device.Writes();
    // 2048 bytes go out in 64 chunks of 32, 3 ms apart: writes[31] at 0 ms, writes[32] at 3 ms,
    // and the last at 63 * 3 = 189 ms.
    ASSERT_EQ(writes.size(), 2048u);
    EXPECT_EQ(writes[31].atMs - t0, 0);
    EXPECT_EQ(writes[32].atMs - t0, 3);
    EXPECT_EQ(writes[2047].atMs - t0, 63 * 3);
    EXPECT_EQ(Texts(), "\rSend Proxy ...100%");
    up.WriteEndStamp();
  }
}

TEST_F(Classic, ProxyLoaderFailures) {
  {
    ScriptedDevice device;
    CkVEXUgd up;
    // A name that matches neither loader image fails before anything is written, and fileName
    // keeps the name.
    up.SetLoaderName("Other.bin");
    OpenAt(up, 9600);
    EXPECT_EQ(up.SendProxyLoader(), OpenFileFailed);
    EXPECT_STREQ(up.fileName, "Other.bin");
    EXPECT_TRUE(device.Writes().empty());
  }
  {
    // The loader is gone by the time it is sent.
    ASSERT_EQ(unlink(folder.File("7312SST-D.bin").c_str()), 0);
    ScriptedDevice device;
    CkVEXUgd up;
    up.SetLoaderName("7312SST-D.bin");
    OpenAt(up, 9600);
    EXPECT_EQ(up.SendProxyLoader(), OpenFileFailed);
    EXPECT_STREQ(up.fileName, "7312SST-D.bin");
    EXPECT_TRUE(device.Writes().empty());
  }
  {
    ScriptedDevice device;
    CkVEXUgd up;
    up.SetLoaderName("RomSST16.bin");
    OpenAt(up, 9600);
    // The clock hook sets userBreak once 320 bytes, ten chunks, are out.
    clock.SetHook([&] {
      if (device.Written().size() >= 320) up.userBreak = 1;
    });
    EXPECT_EQ(up.SendProxyLoader(), UserBreak);
    clock.SetHook(nullptr);
    // Exactly 320 bytes arrive, so the break is seen between chunks, and the port is closed.
    EXPECT_EQ(device.Written().size(), 320u);
    EXPECT_FALSE(device.SerialOpen());
    up.WriteEndStamp();
    // 320 / 2048 is 15.6%, shown as 15%.
    EXPECT_EQ(Texts(), "\rSend Proxy ...15%");
  }
}

// Where the maker's loader files are looked for: beside the program, then
// in $XDG_DATA_HOME/tolvar-scanner, then in the installed data folder; the
// first file found decides, and it must be exactly 2048 bytes.
TEST_F(Classic, ProxyLoaderLookup) {
  // An installed program: <root>/bin with <root>/share/tolvar-scanner.
  ScratchFolder root;
  const std::string bin = root.File("bin"), installed = root.File("share/tolvar-scanner");
  const std::string userData = root.File("xdg-data/tolvar-scanner");
  for (const std::string& dir : {bin, root.File("share"), installed, root.File("xdg-data"), userData}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
  }
  ScopedEnvVar xdg("XDG_DATA_HOME", root.File("xdg-data"));
  SetProgramFolderOverride(bin);
  // The lookup order: the program's folder, then the user data folder, then the installed data
  // folder.
  EXPECT_EQ(ProxyLoaderFolders(), (std::vector<std::string>{bin, userData, installed}));

  struct Case {
    const char* name;
    int besideSize, userSize, installedSize;  // 0: no file there; -1: a folder of that name
    const char* found;                        // the folder whose file is taken; null: none
    const char* failed;                       // fileName on failure: the loader or a file
  };
  const Case cases[] = {
      {"nowhere", 0, 0, 0, nullptr, "loader"},
      {"installed data folder only", 0, 0, 2048, "installed", nullptr},
      {"user data folder before installed", 0, 2048, 2048, "user", nullptr},
      {"beside the program first", 2048, 2048, 2048, "beside", nullptr},
      {"a short file beside the program stops", 2047, 2048, 2048, nullptr, "beside"},
      {"a long file in the user data folder stops", 0, 2049, 2048, nullptr, "user"},
      {"an empty file stops", 0, 0, -2, nullptr, "installed"},
      {"a folder of that name stops", -1, 2048, 0, nullptr, "beside"},
  };
  const std::map<std::string, std::string> folders = {{"beside", bin}, {"user", userData}, {"installed", installed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file gets its own seed, so comparing the image shows which file was taken.
    int seed = 1;
    for (auto [key, size] : {std::pair{"beside", c.besideSize}, {"user", c.userSize}, {"installed", c.installedSize}}) {
      std::string path = folders.at(key) + "/RomSST16.bin";
      // Whatever an earlier case left is cleared, file or folder; the call that does not fit
      // simply fails.
      unlink(path.c_str());
      rmdir(path.c_str());
      if (size == -1) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      } else if (size == -2) {
        ASSERT_TRUE(SaveFileBytes(path, {}));
      } else if (size > 0) {
        ASSERT_TRUE(SaveFileBytes(path, PatternBytes(static_cast<size_t>(size), seed++)));
      }
    }
    Bytes image;
    std::string failed;
    // On failure, failed holds the loader name when no file exists anywhere, or the path of the
    // first file found that is not exactly 2048 bytes.
    bool loaded = LoadProxyLoader("RomSST16.bin", image, failed);
    EXPECT_EQ(loaded, c.found != nullptr);
    if (c.found) {
      EXPECT_EQ(image, *LoadFileBytes(folders.at(c.found) + "/RomSST16.bin"));
    } else {
      EXPECT_EQ(failed, std::string(c.failed) == "loader" ? "RomSST16.bin" : folders.at(c.failed) + "/RomSST16.bin");
    }
  }
  // With no file found, the text names the loader and lists the three folders in lookup order.
  EXPECT_EQ(ProxyLoaderMissingText("RomSST16.bin", "RomSST16.bin"),
            "The proxy loader RomSST16.bin is not there. The classic upgrade of this scanner first sends the "
            "maker's RomSST16.bin (2048 bytes) to its boot ROM: put that file into " + bin + ", " + userData +
                " or " + installed + " and start the upgrade again.");
  // With an unusable file, the text names that file's path, then gives the same advice.
  EXPECT_EQ(ProxyLoaderMissingText("RomSST16.bin", bin + "/RomSST16.bin"),
            bin + "/RomSST16.bin is not a proxy loader: it must be a file of exactly 2048 bytes. The classic "
            "upgrade of this scanner first sends the maker's RomSST16.bin (2048 bytes) to its boot ROM: put that "
            "file into " + bin + ", " + userData + " or " + installed + " and start the upgrade again.");
  // The program folder goes back to the fixture's folder, where the loader images were written.
  SetProgramFolderOverride(folder.path());
}

TEST_F(Classic, MissingLoaderIsReportedBeforeAnythingIsSent) {
  ASSERT_EQ(unlink(folder.File("RomSST16.bin").c_str()), 0);
  ScriptedDevice device;
  CkVEXUgd up;
  SetUpUpgrader(up, PatternBytes(100, 3));
  // FindProxyLoader runs before any port is opened: it ends the run in stage Finished, and the
  // device sees no open.
  EXPECT_EQ(up.FindProxyLoader(), OpenFileFailed);
  EXPECT_EQ(up.stage, Finished);
  EXPECT_STREQ(up.fileName, "RomSST16.bin");
  EXPECT_EQ(Texts(), "\r\nOpen File(RomSST16.bin) fail!\r\n" + kBreak);
  EXPECT_TRUE(device.Opens().empty());

  CkVEXUgd other;
  other.SetLoaderName("7312SST-D.bin");
  EXPECT_EQ(other.FindProxyLoader(), 0);
  // A loader that is found moves the stage on to Probing.
  EXPECT_EQ(other.stage, Probing);
}

TEST_F(Classic, HandshakeRetriesAndCountsSilenceAsZero) {
  struct Case {
    const char* name;
    // maxErrors is the number of retries, so maxErrors + 1 requests at most; tookMs is the
    // expected length of the step.
    int send, expect, timeoutMs, maxErrors;
    std::vector<Bytes> answers;  // per request; empty: silence
    int result;
    size_t requests;
    std::string texts;
    int tookMs;
  };
  // Silence reads as 0x00, so an expected 0 passes after the full timeout. Six unanswered '%' take
  // 6 * 104 ms plus 3 ms before each retry. 'x' (0x78) and 'y' (0x79) are logged, and the third
  // answer '*' (0x2A) passes. With 0 retries one wrong echo fails. 0x125 and 0x225 agree in the
  // low byte 0x25.
  const std::vector<Case> cases = {
      {"silence matches an expected zero", 0x3F, 0x00, 1000, 5, {}, 0, 1, "", 1004},
      {"percent never echoed", 0x25, 0x25, 100, 5, {}, TooManyErrors, 6, " 00  00  00  00  00  00 ", 6 * 104 + 5 * 3},
      {"wrong answers, then the right one", 0x3F, 0x2A, 1000, 5, {{'x'}, {'y'}, {'*'}}, 0, 3, " 78  79 ", 2 * 7 + 4},
      {"echo without retries", 0x01, 0x01, 5000, 0, {{0x02}}, TooManyErrors, 1, " 02 ", 4},
      {"only the low 8 bits count", 0x125, 0x225, 100, 0, {{0x25}}, 0, 1, "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    size_t n = 0;
    device.OnWrite([&](ScriptedDevice& d, const ScriptedDevice::Write&) {
      if (n < c.answers.size()) d.Send(c.answers[n], 1);
      ++n;
    });
    {
      CkVEXUgd up;
      OpenAt(up, 115200);
      int64_t t0 = NowMs();
      EXPECT_EQ(up.Handshake(c.send, c.expect, c.timeoutMs, c.maxErrors), c.result);
      // Within 4 ms of the expected time.
      EXPECT_NEAR(static_cast<double>(NowMs() - t0), c.tookMs, 4);
      // Each request is the low byte of send, written once per try.
      EXPECT_EQ(device.Written(), Bytes(c.requests, static_cast<uint8_t>(c.send & 0xFF)));
      EXPECT_EQ(up.errorCount, 0);  // a failed handshake is not a rejected frame
    }
    EXPECT_EQ(Texts(), c.texts);
  }
}

TEST_F(Classic, FrameIsChecksummedAndSentAfterTheStaleInputIsDropped) {
  ScriptedDevice device;
  device.Send({'*', '!', 0x55});  // stale: must not count as the answer
  // The frame's 0x02 lead byte is answered with '*' after 2 ms.
  device.OnWrite(AnswerBytes({{0x02, {'*'}}}, 2));
  CkVEXUgd up;
  OpenAt(up, 115200);
  up.frameSize = 14;
  Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  EXPECT_EQ(up.SendFrame(data.data()), 0);
  ASSERT_EQ(device.Writes().size(), 1u);
  // The frame is 0x02, the 14 data bytes, then 0x0D. 0x0D equals the XOR of 0x02 with 1 through
  // 14: 1^2^...^14 is 0x0F, and 0x0F^0x02 is 0x0D.
  EXPECT_EQ(device.Writes()[0].bytes, (Bytes{0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x0D}));
  EXPECT_EQ(up.errorCount, 0);
}

TEST_F(Classic, FrameAnswers) {
  // Each row gives the answers in turn, the result, the number of sends and the number of
  // rejections added to errorCount.
  const std::vector<FrameAnswers> cases = {
      {"eleven rejections then accepted", {'!', '!', '!', '!', '!', '!', '!', '!', '!', '!', '!', '*'}, 0, 12, 11},
      {"twelve rejections", {'!'}, TooManyErrors, 12, 12},
      {"unexpected byte", {'!', 'Z'}, UnexpectedByte, 2, 1},
      {"no answer", {}, Timeout, 1, 0},
  };
  for (const FrameAnswers& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    device.OnWrite(AnswerInTurn(c.answers, 5));
    CkVEXUgd up;
    OpenAt(up, 115200);
    up.frameSize = 254;
    up.errorCount = 100;  // the count goes on from earlier blocks
    Bytes data(254, 0xA5);
    int64_t t0 = NowMs();
    EXPECT_EQ(up.SendFrame(data.data()), c.result);
    EXPECT_EQ(device.Writes().size(), c.sends);
    EXPECT_EQ(up.errorCount, 100 + c.errors);
    ExpectFrameEnd(up, c, NowMs() - t0, 3000, 4);
  }
}

TEST_F(Classic, FlashingWaitLimits) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, Bytes>> script;  // ms after the start, bytes
    int result;
    uint8_t badByte;
    int minMs, maxMs;  // how long the wait lasted
  };
  // A '$' every 1.9 s up to 19 s, then '%' at 19.5 s ends the erase.
  std::vector<std::pair<int, Bytes>> every19;
  for (int k = 1; k <= 10; ++k) every19.push_back({1900 * k, {'$'}});
  auto erasedThen = [&](std::vector<std::pair<int, Bytes>> more) {
    auto s = every19;
    s.push_back({19500, {'%'}});
    s.insert(s.end(), more.begin(), more.end());
    return s;
  };
  const std::vector<Case> cases = {
      {"'$' every 1.9 s keeps the erase going", erasedThen({{20000, {0x40}}}), 0, 0x40, 20000, 20008},
      {"a gap over 2 s while erasing", {{1900, {'$'}}, {4001, {'$'}}}, Timeout, 0, 3903, 3910},
      {"nothing at all", {}, Timeout, 0, 2001, 2008},
      {"unexpected byte while erasing", {{100, {'$'}}, {200, {'Q'}}}, UnexpectedByte, 'Q', 200, 208},
      {"programming just inside 80 s", erasedThen({{19500 + 79900, {0x40}}}), 0, 0x40, 99400, 99408},
      {"programming longer than 80 s", erasedThen({}), Timeout, 0, 19500 + 80001, 19500 + 80012},
      {"0x40 with a byte right behind it", erasedThen({{21000, {0x40, 'Z'}}}), UnexpectedByte, 'Z', 21000, 21008},
      {"another byte when programming ends", erasedThen({{21000, {0x41}}}), UnexpectedByte, 0x41, 21000, 21008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    CkVEXUgd up;
    OpenAt(up, 115200);
    int64_t t0 = NowMs();
    for (const auto& [at, bytes] : c.script) device.SendAt(t0 + at, bytes);
    EXPECT_EQ(up.AwaitFlashing(), c.result);
    int took = static_cast<int>(NowMs() - t0);
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    if (c.result != Timeout) {
      EXPECT_EQ(up.badByte, c.badByte);
    }
  }
}

TEST_F(Classic, FlashingLogShowsADotPerSecond) {
  ScriptedDevice device;
  CkVEXUgd up;
  OpenAt(up, 115200);
  int64_t t0 = NowMs();
  device.SendAt(t0 + 1500, {'$'});
  device.SendAt(t0 + 2600, {'$'});
  device.SendAt(t0 + 2700, {'%'});
  device.SendAt(t0 + 2700 + 3500, {0x40});
  EXPECT_EQ(up.AwaitFlashing(), 0);
  // One dot on entry and one per full second: 2.7 s of erasing and 3.5 s of programming each give
  // four dots.
  EXPECT_EQ(Texts(), "\r\nErasing flash ....OK!\r\nProgramming ....OK!\r\n");
}

// Failures of a whole run, each with its result and its log text.
TEST_F(Classic, FailureTable) {
  struct Row {
    const char* situation;
    std::function<void(sim::ScannerConfig&)> model;  // null: the scripted device below
    std::function<void(ScriptedDevice&)> script;
    std::function<void(CkVEXUgd&)> params;
    int result;
    std::string logEnd;
  };
  // The boot ROM answers the probe with '<'.
  auto rom = [](ScriptedDevice& d) {  // the boot ROM answers the probe with '<'
    d.OnWrite([](ScriptedDevice& dev, const ScriptedDevice::Write& w) {
      if (w.baud == 9600 && w.bytes == Bytes{'?'}) dev.Send({'<'}, 1);
    });
  };
  // The block of 1000 bytes is 4 frames, so the progress steps by 25%. A silent frame 2 stops at
  // 50%, frame 1 rejected 12 times at 25%, and a stray byte on frame 0 at 0%. An erase period of
  // 2100 ms passes the 2 s limit, and 80.5 s of programming passes the 80 s limit.
  const std::vector<Row> rows = {
      {"address 4 to 399", nullptr, rom, [](CkVEXUgd& up) { up.address = 200; }, ParamError,
       "Initial Param ....\r\nparam error!\r\n" + kBreak},
      {"port does not open at 9600", nullptr, [](ScriptedDevice& d) { d.refuseBaud = 9600; }, nullptr, OpenPortFailed,
       "Open COM3 With 9600 ....\r\n=== Open COM3 Fail!===\r\n"},
      {"port does not open at the fast rate", nullptr,
       [&](ScriptedDevice& d) {
         rom(d);
         d.refuseBaud = 115200;
       },
       nullptr, OpenPortFailed, "\r\nModify COM3 Baudrate 9600 to 115200 ....\r\n=== Open COM3 Fail!===\r\n"},
      {"pipe does not open", nullptr, [](ScriptedDevice& d) { d.gone = true; }, [](CkVEXUgd& up) { up.port = 0; },
       OpenPortFailed,
       "Open COM0 With 9600 ....\r\n=== Open USB Fail!===\r\nThe USB data pipe cannot be opened: USB cannot be "
       "used on this machine (libusb did not start).\r\n"},
      {"loader names neither image", nullptr, rom, [](CkVEXUgd& up) { up.SetLoaderName("Other.bin"); }, OpenFileFailed,
       "[<].OK!\r\n\r\nOpen File(Other.bin) fail!\r\n" + kBreak},
      {"block file cannot be opened", [](sim::ScannerConfig&) {}, nullptr,
       [](CkVEXUgd& up) { up.firmwarePath += ".missing"; }, ParamError,
       "Setting Address = 1 ....\r\nparam error!\r\n" + kBreak},
      {"handshake not answered", SilentAt("handshake"), nullptr, nullptr, TooManyErrors,
       "Big Frame..... 00  00  00  00  00  00 \r\nOver Errors[0]!\r\n" + kBreak},
      {"address echo missing", SilentAt("echo"), nullptr, nullptr, TooManyErrors,
       "Setting Address = 1 .... 00 \r\nOver Errors[0]!\r\n" + kBreak},
      {"frame unanswered", SilentAt("frame:2"), nullptr, nullptr, Timeout,
       "Upgrade Data....\r\n\rSend : 50% errors: 0\r\nOver time!\r\n" + kBreak},
      {"frame rejected 12 times", RejectFrame(1, 12), nullptr, nullptr, TooManyErrors,
       "Upgrade Data....\r\n\rSend : 25% errors: 12\r\nOver Errors[12]!\r\n" + kBreak},
      {"unexpected byte for a frame", StrayAt("frame:0", {0x7F}), nullptr, nullptr, UnexpectedByte,
       "Upgrade Data....\r\n\rSend : 0% errors: 0\r\nReceive unknown character:[0x7F]!\r\n" + kBreak},
      {"erase without a byte for 2 s", [](sim::ScannerConfig& c) { c.classic.erasePeriodMs = 2100; }, nullptr, nullptr, Timeout,
       "\r\nErasing flash ..\r\nOver time!\r\n" + kBreak},
      {"programming over 80 s", [](sim::ScannerConfig& c) { c.classic.programMs = 80500; }, nullptr, nullptr, Timeout,
       "OK!\r\nProgramming ." + std::string(80, '.') + "\r\nOver time!\r\n" + kBreak},
      {"programming within 80 s", [](sim::ScannerConfig& c) { c.classic.programMs = 79500; }, nullptr, nullptr, Success,
       "OK!\r\nProgramming ." + std::string(79, '.') + "OK!\r\n\r\n=== DOWNLOAD FINISHED(SUCCESSFUL)! ===\r\n"},
      {"unexpected byte while erasing", StrayAt("erase", {'#'}), nullptr, nullptr, UnexpectedByte,
       "\r\nErasing flash ..\r\nReceive unknown character:[0x23]!\r\n" + kBreak},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.situation);
    RowDevice device(ClassicDevice(), row.model, row.script);
    {
      CkVEXUgd up;
      SetUpUpgrader(up, PatternBytes(1000, 5));
      if (row.params) row.params(up);
      EXPECT_EQ(up.RunClassicUpgrade(), row.result);
      EXPECT_EQ(up.stage, Finished);
      // Every failure leaves both the serial channel and the USB pipe closed.
      EXPECT_EQ(up.channel.isOpen, 0);
      EXPECT_EQ(usbPipeOpen.load(), 0);
    }
    EXPECT_THAT(Texts(), EndsWith(row.logEnd));
    // The raw log gets its end stamp on every failure too.
    EXPECT_THAT(RawLog(), HasSubstr("\r\n===== End: "));
  }
}

TEST_F(Classic, StopWhileSendingClosesTheChannel) {
  sim::VirtualScanner scanner(ClassicDevice());
  sim::InProcessAdapter link(scanner, kCom);
  CkVEXUgd up;
  // 20000 bytes at 254 per frame are 79 frames, so three frames sent show as 3 / 79, or 3%.
  SetUpUpgrader(up, PatternBytes(20000, 6));
  clock.SetHook([&] {
    if (up.sentBytes >= 3 * 254) up.userBreak = 1;
  });
  EXPECT_EQ(up.RunClassicUpgrade(), UserBreak);
  EXPECT_FALSE(link.SerialOpen());
  // The break takes effect before the fourth frame is sent.
  EXPECT_EQ(up.sentBytes, 3 * 254);
  EXPECT_THAT(Texts(), EndsWith("Upgrade Data....\r\n\rSend : 3% errors: 0\r\nUser Break!\r\n"));
}

TEST_F(Classic, StopWhileWaitingForAnAnswer) {
  struct Case {
    const char* name;
    std::function<bool(CkVEXUgd&, sim::VirtualScanner&)> when;
    std::string logEnd;
  };
  const std::vector<Case> cases = {
      {"before the port opens", [](CkVEXUgd& up, sim::VirtualScanner&) { return !up.channel.isOpen; },
       "Open COM3 With 9600 ....\r\nUser Break!\r\n"},
      {"probing", [](CkVEXUgd& up, sim::VirtualScanner&) { return up.stage == Probing && up.channel.isOpen; },
       "Probing .\r\nUser Break!\r\n"},
      {"erasing", [](CkVEXUgd& up, sim::VirtualScanner&) { return up.stage == Configuring; },
       "\r\nErasing flash ..\r\nUser Break!\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::VirtualScanner scanner(ClassicDevice());
    sim::InProcessAdapter link(scanner, kCom);
    {
      CkVEXUgd up;
      SetUpUpgrader(up, PatternBytes(600, 6));
      clock.SetHook([&] {
        // The hook tests its condition as the clock moves and sets userBreak once it holds.
        if (c.when(up, scanner)) up.userBreak = 1;
      });
      EXPECT_EQ(up.RunClassicUpgrade(), UserBreak);
      clock.SetHook(nullptr);
      EXPECT_FALSE(link.SerialOpen());
    }
    EXPECT_THAT(Texts(), EndsWith(c.logEnd));
  }
}

TEST_F(Classic, DeviceGoneMidTransferEndsAtOnce) {
  sim::ScannerConfig config = ClassicDevice();
  // The device disappears at frame 5. Five frames sent, 5 / 79, show as 6%.
  config.goneAt = "frame:5";
  sim::VirtualScanner scanner(config);
  sim::InProcessAdapter link(scanner, kCom);
  int64_t lastSent = 0;
  CkVEXUgd up;
  SetUpUpgrader(up, PatternBytes(20000, 7));
  clock.SetHook([&] {
    // Records the moment the fifth frame is counted, so the time left until the end can be
    // measured.
    if (up.sentBytes == 5 * 254 && lastSent == 0) lastSent = NowMs();
  });
  EXPECT_EQ(up.RunClassicUpgrade(), Timeout);
  EXPECT_LT(NowMs() - lastSent, 10);  // not the frame's 3 s
  EXPECT_FALSE(link.SerialOpen());
  EXPECT_THAT(Texts(), EndsWith("Upgrade Data....\r\n\rSend : 6% errors: 0\r\nOver time!\r\n" + kBreak));
  EXPECT_THAT(RawLog(), HasSubstr("\r\n===== End: "));
}

}  // namespace
}  // namespace tolvar::test
