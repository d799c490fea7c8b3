// The device model driven with hand-built host bytes: each loader's main path
// and a few faults. The byte sequences follow the wire formats as the host
// sends them, so these double as a check of the model's reading of them.
#include "sim/virtual_scanner.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace tolvar::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// The string's bytes without a terminator.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

uint32_t ZCrc(const Bytes& b, size_t n) {
  // zlib's crc32 started from 0 gives the CRC-32 of the first n bytes.
  return static_cast<uint32_t>(crc32(0L, b.data(), static_cast<uInt>(n)));
}

// 7E 00, a big-endian 16-bit payload length, the payload, then a check byte: 0xFF xor'ed with
// every byte from the length on. For payload 33 47 the check is FF^00^02^33^47 = 89, the byte that
// ends the query frames below.
Bytes Dictate(const std::string& payload) {
  Bytes f = {0x7E, 0x00, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  uint8_t check = 0xFF;
  for (size_t i = 2; i < f.size(); ++i) check ^= f[i];
  f.push_back(check);
  return f;
}

// 02 05, a big-endian 16-bit length, the text, then the CRC-32 of everything before it, most
// significant byte first.
Bytes Packet(const std::string& text) {
  Bytes p = {0x02, 0x05, static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())};
  p.insert(p.end(), text.begin(), text.end());
  uint32_t crc = ZCrc(p, p.size());
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(crc >> s));
  return p;
}

// The host side of one line: sends, lets virtual time pass, collects.
class Host {
 public:
  // The line starts open at rate; 0 means no serial line, as the pipe tests use.
  explicit Host(ScannerConfig config, int rate = 115200) : scanner(std::move(config)) {
    scanner.SetHostRate(rate, now);
  }
  // Hands the bytes over at the current time without letting time pass; any answer is collected by
  // a later Wait.
  void Send(const Bytes& b, Link link = Link::Serial) { scanner.Receive(b.data(), b.size(), now, link); }
  Bytes Wait(int ms, Link link = Link::Serial) {
    // Moves the clock forward by ms and returns what the scanner emitted up to then; Wait(0) only
    // collects.
    now += ms;
    Bytes out;
    scanner.Poll(now, out, link);
    return out;
  }
  Bytes Ask(const Bytes& b, int ms = 20, Link link = Link::Serial) {
    Send(b, link);
    return Wait(ms, link);
  }
  void Reopen(int rate) {
    // Collects pending output, drops the line with rate 0, and raises it again 10 ms later at the
    // new rate, as closing and reopening the port would.
    Wait(0);
    scanner.SetHostRate(0, now);
    now += 10;
    scanner.SetHostRate(rate, now);
  }
  VirtualScanner scanner;
  int64_t now = 1'000'000;
};

TEST(VirtualScannerApp, AnswersProbeOnlyAtItsRatesAndIdentifies) {
  ScannerConfig c;
  c.appRates = {115200, 57600};
  Host h(c, 38400);
  // 38400 is not in appRates, so the probe is ignored.
  EXPECT_EQ(h.Ask({'?'}), Bytes{});
  h.Reopen(57600);
  EXPECT_EQ(h.Ask({'?'}), Bytes{'!'});
  h.Reopen(115200);
  EXPECT_EQ(h.Ask({'?'}), Bytes{'!'});

  Bytes reply = h.Ask({0x7E, 0x00, 0x00, 0x02, 0x33, 0x47, 0x89}, 100);
  std::string text = DefaultIdentification(LoaderKind::Classic);
  ASSERT_EQ(reply.size(), text.size() + 6);
  // The text sits after 5 leading bytes and before the one check byte.
  EXPECT_EQ(std::string(reply.begin() + 5, reply.end() - 1), text);
  // A frame with a wrong check byte is not answered.
  EXPECT_EQ(h.Ask({0x7E, 0x00, 0x00, 0x02, 0x33, 0x47, 0x88}, 100), Bytes{});
  // Only the accepted query is recorded; the one with the bad check is not.
  EXPECT_EQ(h.scanner.Commands(), std::vector<std::string>{"\x33\x47"});
}

TEST(VirtualScannerApp, UsbComPortAnswersAtEveryRate) {
  ScannerConfig c;
  c.usbComPort = true;
  Host h(c, 1200);
  // As a USB COM port it answers even at 1200.
  EXPECT_EQ(h.Ask({'?'}), Bytes{'!'});
}

TEST(VirtualScannerApp, UpgradeRequestAnswersThenRestartsIntoBootRom) {
  struct Case {
    UpgradeAnswer upGrade;
    const char* request;
    Bytes answer;
    bool restarts;
  };
  // Ack restarts the device, while Nak and Ignore keep the application running; ~upDate~ is
  // acknowledged even when upGradeAnswer is Ignore.
  const Case cases[] = {
      {UpgradeAnswer::Ack, "~upGrade~", {0x06}, true},
      {UpgradeAnswer::Ignore, "~upGrade~", {}, false},
      {UpgradeAnswer::Nak, "~upGrade~", {0x15}, false},
      {UpgradeAnswer::Ignore, "~upDate~", {0x06}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    ScannerConfig c;
    c.upGradeAnswer = k.upGrade;
    Host h(c);
    EXPECT_EQ(h.Ask(Dictate(k.request), 50), k.answer);
    EXPECT_EQ(h.scanner.UsbModeAt(h.now), kUsbCom);  // still there until the ACK was read
    h.Wait(100);
    // 150 ms after the request a restarting device is absent; at 650 ms it is a COM device again.
    EXPECT_EQ(h.scanner.UsbModeAt(h.now), k.restarts ? kUsbAbsent : kUsbCom);
    h.Wait(500);
    EXPECT_EQ(h.scanner.UsbModeAt(h.now), kUsbCom);
    h.Reopen(9600);
    // The boot ROM: '!' at once, '<' only after a gap.
    Bytes first = h.Ask({'?'}, 10);
    // At 9600 only a restarted device is in its boot ROM and answers.
    EXPECT_EQ(first, k.restarts ? Bytes{'!'} : Bytes{});
    EXPECT_EQ(h.Wait(100), k.restarts ? Bytes{'<'} : Bytes{});
  }
}

TEST(VirtualScannerApp, DefaultSettingCommandSwitchesToHidKeyboard) {
  Host h(ScannerConfig{});
  h.Send(Str("qdx0700150;"));
  // The mode still shows COM 50 ms after the command and has switched by 150 ms.
  h.Wait(50);
  EXPECT_EQ(h.scanner.UsbModeAt(h.now), kUsbCom);
  h.Wait(100);
  EXPECT_EQ(h.scanner.UsbModeAt(h.now), kUsbHid);
  EXPECT_EQ(h.scanner.Commands(), std::vector<std::string>{"qdx0700150;"});
}

TEST(VirtualScannerApp, ChatterNeverStops) {
  ScannerConfig c;
  c.chatter = true;
  Host h(c);
  h.Wait(0);
  // At least 99 bytes in each 100 ms window, about one a millisecond.
  EXPECT_GE(h.Wait(100).size(), 99u);
  EXPECT_GE(h.Wait(100).size(), 99u);
}

// Classic: probe, proxy loader, fast rate, big frame, address and frame count
// echoes, xor-checked frames, erase and programming, back to the application.
TEST(VirtualScannerClassic, WholeBlockWithOneDamagedFrame) {
  ScannerConfig c;
  c.startInLoader = true;
  c.newVersion = "2.10.002";
  Host h(c, 9600);
  EXPECT_EQ(h.Ask({'?'}, 5), Bytes{'!'});
  EXPECT_EQ(h.Ask({'?'}, 5), Bytes{});  // further probes wait for '<'
  EXPECT_EQ(h.Wait(60), Bytes{'<'});

  // 2048 bytes, zero apart from a marker at byte 3 and the rate in bytes 4 to 7, least significant
  // first: 00 C2 01 00 is 0x0001C200.
  Bytes proxy(2048, 0);
  proxy[3] = 0xEA;
  proxy[4] = 0x00, proxy[5] = 0xC2, proxy[6] = 0x01, proxy[7] = 0x00;  // 115200
  // The loader sends nothing back at 9600; the host must switch rates first.
  EXPECT_EQ(h.Ask(proxy), Bytes{});
  h.Reopen(115200);
  EXPECT_EQ(h.Ask({'%'}), Bytes{'%'});
  EXPECT_EQ(h.Ask({'?'}), Bytes{'*'});
  EXPECT_EQ(h.Ask({0x00}), Bytes{0x00});
  EXPECT_EQ(h.Ask({0x01}), Bytes{0x01});
  EXPECT_EQ(h.Ask({0x00}), Bytes{0x00});
  EXPECT_EQ(h.Ask({0x02}), Bytes{0x02});

  Bytes file(300);
  // i * 7 wraps modulo 256 in the cast.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7);
  for (int f = 0; f < 2; ++f) {
    // A frame is 02, 254 data bytes, and a check byte that xors the 02 and all the data. The
    // 300-byte file needs two frames, the second filled up with zeros.
    Bytes frame = {0x02};
    uint8_t check = 0x02;
    for (int i = 0; i < 254; ++i) {
      size_t at = static_cast<size_t>(f * 254 + i);
      uint8_t b = at < file.size() ? file[at] : 0;
      frame.push_back(b);
      check ^= b;
    }
    frame.push_back(check);
    if (f == 1) {
      // Flipping one bit of the check draws '!', and the good frame sent next is accepted.
      Bytes bad = frame;
      bad.back() ^= 0x40;
      EXPECT_EQ(h.Ask(bad), Bytes{'!'});
    }
    EXPECT_EQ(h.Ask(frame), Bytes{'*'});
  }
  Bytes flashing = h.Wait(3000);
  EXPECT_EQ(flashing, (Bytes{'$', '$', '%', 0x40}));

  auto blocks = h.scanner.Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].address, 1);
  EXPECT_EQ(blocks[0].frameSize, 254);
  EXPECT_EQ(blocks[0].frames, 2);
  EXPECT_EQ(blocks[0].rejected, 1);
  // 508 = 2 * 254: the block keeps the zero fill.
  ASSERT_EQ(blocks[0].data.size(), 508u);
  EXPECT_EQ(Bytes(blocks[0].data.begin(), blocks[0].data.begin() + 300), file);
  ASSERT_EQ(h.scanner.ProxyLoaders().size(), 1u);
  EXPECT_EQ(h.scanner.ProxyLoaders()[0], proxy);

  // 700 ms later the application runs, reporting the new version.
  h.Wait(700);
  EXPECT_NE(h.scanner.IdentificationText().find("Firmware Ver: 2.10.002 "), std::string::npos);
  EXPECT_EQ(h.Ask({'?'}), Bytes{'!'});  // the application at 115200 again
}

TEST(VirtualScannerClassic, SlowLoaderAnswersNothingAtTheOldRateNorTheBigFrame) {
  ScannerConfig c;
  c.startInLoader = true;
  c.classic.ltDirectly = true;
  c.classic.bigFrame = false;
  Host h(c, 9600);
  // With ltDirectly the ROM sends '<' at once, with no '!' first.
  EXPECT_EQ(h.Ask({'?'}, 5), Bytes{'<'});
  Bytes proxy(2048, 0);
  proxy[4] = 0x00, proxy[5] = 0x84, proxy[6] = 0x03, proxy[7] = 0x00;  // 230400
  h.Ask(proxy);
  EXPECT_EQ(h.Ask({'?'}), Bytes{});  // still 9600 on the host side
  h.Reopen(230400);
  // With bigFrame off, '%' gets no echo even at the new rate.
  EXPECT_EQ(h.Ask({'%'}, 100), Bytes{});
  EXPECT_EQ(h.Ask({'?'}), Bytes{'*'});
}

// Text-command loader over a real serial line: speed change, queries,
// parameters, CRC frames, final wait, exit into the application.
TEST(VirtualScannerCommand, WholeBlockAtTheNegotiatedRate) {
  ScannerConfig c;
  c.loader = LoaderKind::Command;
  c.startInLoader = true;
  c.command.bootVer = "KD7304 BOOT v2.0";
  Host h(c, 9600);
  EXPECT_EQ(h.Ask({'?'}, 5), Bytes{'<'});
  // The rate change is acknowledged with "0" while still at 9600.
  EXPECT_EQ(h.Ask(Packet("#COMM:115200,8,0,1")), Packet("0"));
  EXPECT_EQ(h.Ask({'%'}), Bytes{});  // the loader left 9600
  h.Reopen(115200);
  EXPECT_EQ(h.Ask({'%'}), Bytes{'%'});
  // "?OSVer" exactly as the wire carries it.
  EXPECT_EQ(h.Ask({0x02, 0x05, 0x00, 0x06, 0x3F, 0x4F, 0x53, 0x56, 0x65, 0x72, 0xF6, 0xBF, 0xCF, 0x62}),
            Packet("NO OS"));
  EXPECT_EQ(h.Ask(Packet("?BootVer")), Packet("KD7304 BOOT v2.0"));
  EXPECT_EQ(h.Ask(Packet("?HardVer")), Packet("KD7304 v1.0"));

  Bytes file(2500);
  // 2500 bytes need ceil(2500 / 1024) = 3 frames of 1024, as !Frames announces below.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i ^ (i >> 8));
  for (const char* cmd : {"!DataLens:2500", "!Frames:3", "!FrameSize:1024", "!Address:537198592",
                          "!FileType:flah:5\r\n", ">Start"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(h.Ask(Packet(cmd)), Packet("0"));
  }
  for (int f = 0; f < 3; ++f) {
    // A frame is 02, 1024 bytes, then the CRC-32 of both, most significant byte first; the last
    // frame is filled up with EE.
    Bytes frame = {0x02};
    for (int i = 0; i < 1024; ++i) {
      size_t at = static_cast<size_t>(f * 1024 + i);
      frame.push_back(at < file.size() ? file[at] : 0xEE);
    }
    uint32_t crc = ZCrc(frame, frame.size());
    for (int s = 24; s >= 0; s -= 8) frame.push_back(static_cast<uint8_t>(crc >> s));
    if (f == 0) {
      Bytes bad = frame;
      // One flipped data bit fails the CRC and draws '!'.
      bad[500] ^= 1;
      EXPECT_EQ(h.Ask(bad), Bytes{'!'});
    }
    EXPECT_EQ(h.Ask(frame), Bytes{'*'});
  }
  EXPECT_EQ(h.Wait(1100), (Bytes{'*', '*', '^'}));
  // @Exit restarts into the application and sends no reply.
  h.Send(Packet("@Exit"));
  EXPECT_EQ(h.Wait(1200), Bytes{});
  EXPECT_EQ(h.scanner.UsbModeAt(h.now), kUsbCom);

  auto blocks = h.scanner.Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  // The stored data equals the file, so the EE fill past the announced 2500 bytes is dropped.
  EXPECT_EQ(blocks[0].data, file);
  EXPECT_EQ(blocks[0].announcedLength, 2500);
  EXPECT_EQ(blocks[0].address, 537198592);
  EXPECT_EQ(blocks[0].fileType, "flah:5\r\n");
  EXPECT_EQ(blocks[0].frames, 3);
  EXPECT_EQ(blocks[0].rejected, 1);
  h.Reopen(115200);
  EXPECT_EQ(h.Ask({'?'}), Bytes{'!'});  // the application
}

TEST(VirtualScannerCommand, RefusesInconsistentStartAndDamagedPackets) {
  ScannerConfig c;
  c.loader = LoaderKind::Command;
  c.startInLoader = true;
  c.usbComPort = true;
  Host h(c, 115200);
  EXPECT_EQ(h.Ask({'?'}, 5), Bytes{'<'});
  EXPECT_EQ(h.Ask(Packet("!DataLens:100000")), Packet("0"));
  EXPECT_EQ(h.Ask(Packet("!Frames:97")), Packet("0"));
  EXPECT_EQ(h.Ask(Packet("!FrameSize:1024")), Packet("0"));
  // 100000 / 1024 = 97.66, so 98 frames are needed and the announced 97 makes >Start answer "1".
  EXPECT_EQ(h.Ask(Packet(">Start")), Packet("1"));  // 100000 bytes need 98 frames
  // A frame size of 9000 and a non-numeric frame count are both refused.
  EXPECT_EQ(h.Ask(Packet("!FrameSize:9000")), Packet("1"));
  EXPECT_EQ(h.Ask(Packet("!Frames:x")), Packet("1"));
  Bytes damaged = Packet("?OSVer");
  damaged.back() ^= 1;
  // A packet with a bad CRC gets no reply at all.
  EXPECT_EQ(h.Ask(damaged, 100), Bytes{});
  // Unknown queries get an empty answer: the 8 bytes 02 05 00 00 8D 86 D5 7C.
  EXPECT_EQ(h.Ask(Packet("?Serial")), (Bytes{0x02, 0x05, 0x00, 0x00, 0x8D, 0x86, 0xD5, 0x7C}));
}

TEST(VirtualScannerCommand, UpdateDictateInTheLoaderRestartsIntoTheLoader) {
  ScannerConfig c;
  c.loader = LoaderKind::Command;
  c.startInLoader = true;
  Host h(c, 9600);
  EXPECT_EQ(h.Ask({'?'}, 5), Bytes{'<'});
  // @Exit is sent without letting time pass, so the dictate follows in the same time step.
  h.Send(Packet("@Exit"));
  EXPECT_EQ(h.Ask(Dictate("~upDate~"), 500), Bytes{0x06});
  h.Wait(1000);
  // Exactly one restart happened within that second.
  EXPECT_EQ(h.scanner.Restarts(), 1);
  EXPECT_EQ(h.Ask({'?'}, 5), Bytes{'<'});  // the loader's boot ROM, not the application
}

TEST(VirtualScannerCommand, ReplyFaults) {
  ScannerConfig c;
  c.loader = LoaderKind::Command;
  c.startInLoader = true;
  c.usbComPort = true;
  c.corruptReplyTo = "?BootVer";
  c.refuseCommand = "!Address";
  c.refuseStatus = "E";
  c.strayAt = "command:?HardVer";
  c.strayBytes = {0x3C, 0x00};
  Host h(c);
  h.Ask({'?'}, 5);
  Bytes boot = h.Ask(Packet("?BootVer"));
  Bytes good = Packet("KD7304 BOOT v3.0");
  // The corrupted reply keeps its length and every byte except the last 4, the CRC.
  ASSERT_EQ(boot.size(), good.size());
  EXPECT_NE(boot, good);
  EXPECT_EQ(Bytes(boot.begin(), boot.end() - 4), Bytes(good.begin(), good.end() - 4));
  // The refused command is answered with refuseStatus.
  EXPECT_EQ(h.Ask(Packet("!Address:1")), Packet("E"));
  Bytes hard = Packet("KD7304 v1.0");
  // The stray bytes come ahead of the HardVer reply.
  hard.insert(hard.begin(), {0x3C, 0x00});
  EXPECT_EQ(h.Ask(Packet("?HardVer")), hard);
}

Bytes V1Packet(const Bytes& data) {
  // 02 02, a big-endian length, the data, then the CRC-32 least significant byte first. A packet
  // whose size is a multiple of 32 gets one extra AA: 4000 bytes give 4 + 4000 + 4 = 4008, so no
  // extra; 24 bytes give 32, so 33.
  Bytes p(4 + data.size());
  p[0] = 0x02;
  p[1] = 0x02;
  p[2] = static_cast<uint8_t>(data.size() >> 8);
  p[3] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), p.begin() + 4);
  uint32_t crc = ZCrc(p, p.size());
  for (int s = 0; s < 32; s += 8) p.push_back(static_cast<uint8_t>(crc >> s));
  if (p.size() % 32 == 0) p.push_back(0xAA);
  return p;
}

Bytes V1Params(uint32_t size, uint32_t frame) {
  // 02 02 00 09 and a 00, then the total size and the frame size, each 32 bits least significant
  // first, then the CRC in the same order; 9 counts the 00 and the two sizes.
  Bytes p = {0x02, 0x02, 0x00, 0x09, 0x00};
  for (int s = 0; s < 32; s += 8) p.push_back(static_cast<uint8_t>(size >> s));
  for (int s = 0; s < 32; s += 8) p.push_back(static_cast<uint8_t>(frame >> s));
  uint32_t crc = ZCrc(p, p.size());
  for (int s = 0; s < 32; s += 8) p.push_back(static_cast<uint8_t>(crc >> s));
  return p;
}

// USB V1 over the data pipe: a 4024-byte block goes as 4000 + 24 bytes, the
// second packet with its padding byte.
TEST(VirtualScannerUsbV1, WholeBlockOverThePipe) {
  ScannerConfig c;
  c.loader = LoaderKind::UsbV1;
  c.usbMode = kUsbPipe;
  // rejectFrame 1 with rejectTimes 2: the second packet is refused twice before it is accepted.
  c.rejectFrame = 1;
  c.rejectTimes = 2;
  // Rate 0 leaves no serial line, so everything goes over the pipe.
  Host h(c, 0);
  EXPECT_TRUE(h.scanner.PipeReady(h.now));
  EXPECT_EQ(h.Ask(Dictate("~UpgradeV1.0~"), 10, Link::Pipe), Bytes{0x06});
  EXPECT_EQ(h.Wait(100, Link::Pipe), Bytes{'<'});
  // The parameter packet as the host builds it for 0x12345 bytes, 4000 per frame.
  Bytes params = {0x02, 0x02, 0x00, 0x09, 0x00, 0x45, 0x23, 0x01, 0x00, 0xA0, 0x0F, 0x00, 0x00,
                  0x89, 0x24, 0x45, 0x6D};
  // 0x12345 appears as 45 23 01 00, and 4000 (0x0FA0) as A0 0F 00 00.
  EXPECT_EQ(params, V1Params(0x12345, 4000));
  params = V1Params(4024, 4000);
  // The parameters are acknowledged three times.
  EXPECT_EQ(h.Ask(params, 100, Link::Pipe), (Bytes{0x06, 0x06, 0x06}));

  Bytes file(4024);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 13 + 1);
  Bytes first = V1Packet(Bytes(file.begin(), file.begin() + 4000));
  Bytes second = V1Packet(Bytes(file.begin() + 4000, file.end()));
  EXPECT_EQ(first.size(), 4008u);
  EXPECT_EQ(second.size(), 33u);
  EXPECT_EQ(h.Ask(first, 10, Link::Pipe), Bytes{0x06});
  EXPECT_EQ(h.Ask(second, 10, Link::Pipe), Bytes{0x15});  // rejected twice by the fault
  EXPECT_EQ(h.Ask(second, 10, Link::Pipe), Bytes{0x15});
  EXPECT_EQ(h.Ask(second, 10, Link::Pipe), Bytes{0x06});
  EXPECT_EQ(h.Wait(1300, Link::Pipe), (Bytes{'$', '$', '$', 0x06}));

  auto blocks = h.scanner.Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].loader, LoaderKind::UsbV1);
  EXPECT_EQ(blocks[0].data, file);
  EXPECT_EQ(blocks[0].frameSize, 4000);
  EXPECT_EQ(blocks[0].rejected, 2);
  // 150 ms later the pipe is down for the restart, and 500 ms after that it is back.
  h.Wait(150);
  EXPECT_FALSE(h.scanner.PipeReady(h.now));  // restarting
  h.Wait(500);
  EXPECT_TRUE(h.scanner.PipeReady(h.now));
}

TEST(VirtualScannerUsbV1, SmallPacketAndFaults) {
  ScannerConfig c;
  c.loader = LoaderKind::UsbV1;
  c.usbComPort = true;
  c.usbV1.bangFirst = true;
  c.abortFrame = 1;
  Host h(c);
  EXPECT_EQ(h.Ask(Dictate("~UpgradeV1.0~"), 10), Bytes{0x06});
  // With bangFirst, '!' comes before '<', 60 ms apart.
  EXPECT_EQ(h.Wait(60), Bytes{'!'});
  EXPECT_EQ(h.Wait(60), Bytes{'<'});
  Bytes bad = V1Params(6, 3);
  // Byte 13 is the first CRC byte (5 header bytes plus 8 bytes of sizes), so the check fails and
  // 0x15 comes back.
  bad[13] ^= 1;
  EXPECT_EQ(h.Ask(bad), Bytes{0x15});
  // 6 bytes at 3 a frame make two packets.
  EXPECT_EQ(h.Ask(V1Params(6, 3), 100), (Bytes{0x06, 0x06, 0x06}));
  // "abc" as the host sends it.
  Bytes abc = {0x02, 0x02, 0x00, 0x03, 0x61, 0x62, 0x63, 0x62, 0x58, 0xEB, 0x9F};
  EXPECT_EQ(abc, V1Packet(Str("abc")));
  EXPECT_EQ(h.Ask(abc), Bytes{0x06});
  // abortFrame 1 makes the second packet draw 04 instead of 06.
  EXPECT_EQ(h.Ask(V1Packet(Str("def"))), Bytes{0x04});
}

TEST(VirtualScannerFaults, SilentAndGoneSteps) {
  ScannerConfig silent;
  silent.silentAt = "ident";
  Host a(silent);
  // silentAt "ident" still answers the probe, then nothing from the identification on, yet the
  // device is not Gone.
  EXPECT_EQ(a.Ask({'?'}), Bytes{'!'});
  EXPECT_EQ(a.Ask(Dictate("\x33\x47"), 200), Bytes{});
  EXPECT_EQ(a.Ask({'?'}), Bytes{});
  EXPECT_FALSE(a.scanner.Gone());

  ScannerConfig gone;
  gone.goneAt = "upgrade";
  Host b(gone);
  // goneAt "upgrade": no reply, and the device is gone and absent from USB.
  EXPECT_EQ(b.Ask(Dictate("~upDate~")), Bytes{});
  EXPECT_TRUE(b.scanner.Gone());
  EXPECT_EQ(b.scanner.UsbMode(), kUsbAbsent);
}

TEST(VirtualScannerTiming, PacingTakesTenBitsPerByteAtTheLineRate) {
  ScannerConfig c;
  c.pacing = true;
  c.replyDelayMs = 0;
  Host h(c, 115200);
  h.Send(Dictate("\x33\x47"));  // 7 bytes in ~0.6 ms
  std::string text = DefaultIdentification(LoaderKind::Classic);
  size_t total = text.size() + 6;
  // 86 us a byte: the last reply byte is due (7 + total) * 86 us after the send.
  int ms = static_cast<int>((total + 7) * 86 / 1000);
  // The integer division floors the due time: 1 ms before it part of the reply is out, and 2 ms
  // later all of it is.
  Bytes partial = h.Wait(ms - 1);
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), total);
  Bytes rest = h.Wait(2);
  EXPECT_EQ(partial.size() + rest.size(), total);
}

}  // namespace
}  // namespace tolvar::sim

namespace tolvar::sim {
namespace {

// Garbage in every phase that parses frames: nothing crashes (the sanitizer
// builds watch memory), and after a quiet second the device answers a valid
// request again.
TEST(VirtualScannerRobustness, ResynchronisesAfterRandomBytes) {
  // A linear congruential generator with a fixed seed, taking bits 16 to 23, gives the same noise
  // on every run.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  struct Phase {
    const char* name;
    LoaderKind kind;
    bool inLoader;
    Bytes leadIn;
    Bytes request;
    Bytes answer;
  };
  const Phase phases[] = {
      {"application", LoaderKind::Classic, false, {}, Dictate("~upDate~"), {0x06}},
      {"command loader", LoaderKind::Command, true, {'?'}, Packet("?HardVer"), Packet("KD7304 v1.0")},
      {"usb v1 parameters", LoaderKind::UsbV1, false, Dictate("~UpgradeV1.0~"), V1Params(3, 3),
       {0x06, 0x06, 0x06}},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    for (int round = 0; round < 20; ++round) {
      ScannerConfig c;
      c.loader = phase.kind;
      c.startInLoader = phase.inLoader;
      c.usbComPort = true;
      c.identText = "KD5310";  // short: the replies to stray queries stay short
      Host h(c);
      // The lead-in puts the device into the parser under test before the noise starts.
      h.Ask(phase.leadIn, 100);
      for (int chunk = 0; chunk < 100; ++chunk) {
        // 1 to 64 bytes per chunk, with 0 to 19 ms between chunks.
        Bytes noise(1 + next() % 64);
        for (auto& b : noise) {
          uint8_t r = next();
          // Out of 256 values, below 40 gives 02, 40 to 59 gives 7E, 60 to 63 gives 00, and the
          // rest a fresh random byte, so frame starts come often.
          b = r < 40 ? 0x02 : r < 60 ? 0x7E : r < 64 ? 0x00 : next();
        }
        h.Send(noise);
        h.Wait(next() % 20);
      }
      // 1.5 s of quiet comes before the valid request.
      h.Wait(1500);
      // The noise must not have set off a restart.
      ASSERT_EQ(h.scanner.Restarts(), 0);
      EXPECT_EQ(h.Ask(phase.request, 100), phase.answer) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace tolvar::sim

namespace tolvar::sim {
namespace {

// What an interrupted upgrade leaves: a transfer that stops is dropped, and
// the loader is ready to start over.
TEST(VirtualScannerInterrupted, LoadersDropATransferThatStopsAndStartOver) {
  {
    ScannerConfig c;
    c.startInLoader = true;
    Host h(c, 9600);
    ASSERT_EQ(h.Ask({'?'}, 100), (Bytes{'!', '<'}));
    // Part of a proxy loader, followed by a gap longer than romLoadGapMs, returns the ROM to
    // waiting for the probe.
    h.Ask(Bytes(100, 0x11));  // part of a proxy loader, then nothing
    h.Wait(c.classic.romLoadGapMs + 10);
    // rfind(prefix, 0) == 0 tests that State() starts with the prefix.
    EXPECT_EQ(h.scanner.State().rfind("boot ROM: waiting for the probe", 0), 0u) << h.scanner.State();
    EXPECT_EQ(h.Ask({'?'}, 100), (Bytes{'!', '<'}));
  }
  {
    ScannerConfig c;
    c.loader = LoaderKind::Command;
    c.startInLoader = true;
    Host h(c, 9600);
    ASSERT_EQ(h.Ask({'?'}), Bytes{'<'});
    for (const char* text : {"!DataLens:2048", "!Frames:2", "!FrameSize:1024", ">Start"}) h.Ask(Packet(text), 200);
    // Half a frame followed by dataGapMs of quiet drops the transfer and leaves the loader taking
    // commands.
    h.Ask(Bytes(500, 0x02));  // half a frame
    h.Wait(c.command.dataGapMs + 10);
    EXPECT_EQ(h.scanner.State().rfind("command loader: commands", 0), 0u) << h.scanner.State();
    EXPECT_EQ(h.Ask(Packet("?OSVer"), 200), Packet("NO OS"));
  }
  {
    ScannerConfig c;
    c.loader = LoaderKind::UsbV1;
    c.usbComPort = true;
    Host h(c);
    ASSERT_EQ(h.Ask(Dictate("~UpgradeV1.0~"), 200), (Bytes{0x06, '<'}));
    // Parameters for 16 bytes at 8 a frame, least significant first, with the CRC appended below.
    Bytes param = {0x02, 0x02, 0x00, 0x09, 0x00, 0x10, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00};
    uint32_t crc = ZCrc(param, param.size());
    for (int s = 0; s < 32; s += 8) param.push_back(static_cast<uint8_t>(crc >> s));
    ASSERT_EQ(h.Ask(param, 200), (Bytes{0x06, 0x06, 0x06}));
    // Stopped among the packets: the dictate between packets starts it over.
    EXPECT_EQ(h.Ask(Dictate("~UpgradeV1.0~"), 200), (Bytes{0x06, '<'}));
    // The repeated dictate put the loader back to waiting for parameters.
    EXPECT_EQ(h.scanner.State().rfind("USB V1: parameters", 0), 0u) << h.scanner.State();
  }
}

// Pulled and plugged in again: the application while it is whole, the boot
// loader once an upgrade began to replace it.
TEST(VirtualScannerInterrupted, PluggedInAgainItStartsWhatItsFlashHolds) {
  ScannerConfig c;
  c.loader = LoaderKind::Command;
  c.usbComPort = true;
  Host h(c);
  h.scanner.Unplug(h.now);
  EXPECT_FALSE(h.scanner.Plugged());
  // Unplugged, the device is absent and answers nothing; plugged in again it runs the application.
  EXPECT_EQ(h.scanner.UsbModeAt(h.now), kUsbAbsent);
  EXPECT_EQ(h.Ask({'?'}), Bytes{});
  h.scanner.PlugIn(h.now);
  EXPECT_EQ(h.scanner.UsbModeAt(h.now), kUsbCom);
  EXPECT_EQ(h.Ask({'?'}), Bytes{'!'});

  // Into the loader and through a block up to its final wait, then pulled.
  h.Ask(Dictate("~upDate~"), 50);
  // Waits out the restart delay and the absence, plus 50 ms.
  h.Wait(c.restartDelayMs + c.restartAbsentMs + 50);
  ASSERT_EQ(h.Ask({'?'}), Bytes{'<'});
  // A zero-length block, so the loader reaches its final wait at once.
  for (const char* text : {"!DataLens:0", "!Frames:0", "!FrameSize:1024", ">Start"}) h.Ask(Packet(text), 200);
  h.scanner.Unplug(h.now);
  h.scanner.PlugIn(h.now);
  // After the replug the device starts the loader, not the application, because an upgrade had
  // begun.
  EXPECT_EQ(h.scanner.State().rfind("command loader: waiting for the probe", 0), 0u) << h.scanner.State();
}

}  // namespace
}  // namespace tolvar::sim
