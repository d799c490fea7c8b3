// The data pipe's libusb backend against a USB device emulated by umockdev:
// finding and claiming the scanner, packet boundaries both ways, the device
// dropping off the bus, and whole USB V1 and text-command blocks with the
// virtual scanner behind the device. Runs only under umockdev-wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/udp_op.h"
#include "platform/clock.h"
#include "platform/device_pin.h"
#include "platform/program_folder.h"
#include "protocols/command_upgrader.h"
#include "protocols/dictate_frame.h"
#include "protocols/usb_v1_upgrader.h"
#include "sim/virtual_scanner.h"
#include "support/package_writer.h"
#include "support/pty.h"
#include "support/temp_files.h"
#include "usb_device.h"

namespace tolvar::test {
namespace {

const Bytes kPing = {'p', 'i', 'n', 'g'};

Bytes Take(int handle, size_t count, int capacity = 4096) {
  Bytes got;
  // An empty read waits out the backend's transfer limit; give up after a few.
  for (int empty = 0; got.size() < count && empty < 20;) {
    Bytes buffer(static_cast<size_t>(capacity));
    int n = read_udp_ex(buffer.data(), capacity, handle, 10, 1);
    if (n > 0) {
      got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    } else {
      ++empty;
    }
  }
  return got;
}

UsbShape Shape(uint16_t packet, bool zlp) {
  UsbShape shape;
  shape.interfaces = {{{0x81, 2, packet}, {0x02, 2, packet}}};
  shape.zeroLengthPacket = zlp;
  return shape;
}

struct Speed {
  const char* name;
  UsbShape shape;
  uint16_t packet;
};
const std::vector<Speed> kSpeeds = {{"high speed, ZLP", Shape(512, true), 512},
                                    {"full speed, 8-byte packets, no ZLP", Shape(8, false), 8}};

// Virtual time; after every sleep the emulated device catches up with its
// model (drops off, comes back), as the hub and udev would between the
// host's steps.
class SettlingClock final : public Clock {
 public:
  int64_t NowMs() override { return clock_.NowMs(); }
  void SleepMs(int ms) override {
    clock_.SleepMs(ms);
    if (device != nullptr) device->Settle();
    if (hook) hook();
  }
  EmulatedUsbDevice* device = nullptr;
  std::function<void()> hook;

 private:
  VirtualClock clock_;
};

// One testbed with the scanner's USB device and a pipe handle.
struct Bench {
  explicit Bench(SettlingClock* settling = nullptr) : bed(umockdev_testbed_new()), clock(settling) {}
  ~Bench() {
    if (handle != 0) close_udp_ex(handle);
    if (clock != nullptr) clock->device = nullptr;
    device.reset();
    g_object_unref(bed);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  EmulatedUsbDevice& Plug(UsbShape shape = {}, sim::VirtualScanner* model = nullptr) {
    device = std::make_unique<EmulatedUsbDevice>(bed, std::move(shape), model);
    if (clock != nullptr) clock->device = device.get();
    return *device;
  }
  int Open() {
    handle = open_udp_ex(0, 0, 0, 0);
    return handle;
  }

  UMockdevTestbed* bed;
  SettlingClock* clock;
  std::unique_ptr<EmulatedUsbDevice> device;
  int handle = 0;
};

class UsbPipe : public ::testing::Test {
 protected:
  ScopedEnvVar noSocket_{"TOLVAR_USB_PIPE", "", true};
};

TEST_F(UsbPipe, ClaimsTheScannerAndItsFirstBulkPair) {
  struct Case {
    const char* name;
    UsbShape shape;
    unsigned interface;
  };
  auto shape = [](std::vector<std::vector<UsbEndpoint>> interfaces, uint8_t in, uint8_t out) {
    UsbShape s;
    s.interfaces = std::move(interfaces);
    s.pipeIn = in;
    s.pipeOut = out;
    return s;
  };
  const std::vector<Case> cases = {
      {"one bulk pair", shape({{{0x81, 2, 512}, {0x02, 2, 512}}}, 0x81, 0x02), 0},
      {"interrupt endpoint ahead, a second bulk pair behind",
       shape({{{0x81, 3, 64}, {0x02, 2, 512}, {0x83, 2, 512}, {0x04, 2, 512}, {0x85, 2, 512}}}, 0x83, 0x02), 0},
      {"full speed, OUT first", shape({{{0x01, 2, 64}, {0x82, 2, 64}}}, 0x82, 0x01), 0},
      {"the pair on the second interface",
       shape({{{0x81, 3, 16}, {0x02, 2, 64}}, {{0x83, 2, 64}, {0x04, 2, 64}}}, 0x83, 0x04), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    // Neither another vendor's device nor the scanner in USB COM mode is the pipe.
    AddOtherUsbDevice(bench.bed, 0x0403, 0x6001, 20);
    AddOtherUsbDevice(bench.bed, 0x5a7e, 0x4d12, 21);
    EmulatedUsbDevice& device = bench.Plug(c.shape);
    const int h = bench.Open();
    ASSERT_GT(h, 0);
    ASSERT_EQ(get_udp_state_ex(h), PipeReady);
    EXPECT_EQ(device.Claimed(), std::vector<unsigned>{c.interface});

    EXPECT_EQ(write_udp_ex(kPing.data(), 4, h), 4);
    EXPECT_EQ(device.OutTransfers(), std::vector<Bytes>{kPing});
    device.Send({'p', 'o', 'n', 'g'});
    EXPECT_EQ(Take(h, 4), (Bytes{'p', 'o', 'n', 'g'}));
    for (const UsbTransfer& t : device.Transfers()) {
      EXPECT_TRUE(t.endpoint == c.shape.pipeIn || t.endpoint == c.shape.pipeOut) << int{t.endpoint};
    }
    EXPECT_TRUE(device.UnknownRequests().empty());
  }
}

TEST_F(UsbPipe, APinnedRunOpensTheScannerPluggedInThereAndNoOther) {
  Bench bench;
  UsbShape at7;
  at7.firstAddress = 7;
  EmulatedUsbDevice& first = bench.Plug();  // at 1-2, found first by its ids
  EmulatedUsbDevice second(bench.bed, at7);
  PinDevices({"1-7", ""});
  const int h = bench.Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(get_udp_state_ex(h), PipeReady);
  EXPECT_EQ(write_udp_ex(kPing.data(), 4, h), 4);
  EXPECT_EQ(second.OutTransfers(), std::vector<Bytes>{kPing});
  EXPECT_TRUE(first.OutTransfers().empty());
  EXPECT_TRUE(first.Claimed().empty());
  close_udp_ex(h);
  bench.handle = 0;
  PinDevices({});
}

TEST_F(UsbPipe, ReadyOnceTheScannerIsPluggedIn) {
  Bench bench;
  AddOtherUsbDevice(bench.bed, 0x5a7e, 0x4d12, 20);
  const int h = bench.Open();
  ASSERT_GT(h, 0);
  EXPECT_NE(get_udp_state_ex(h), PipeReady);
  EXPECT_EQ(PipeProblem(h).explanation,
            "No scanner in USB data-pipe mode (5a7e:4e12) is on USB: it is unplugged or in another USB mode. Plug it "
            "in, or choose its COM port.");
  uint8_t b[8];
  EXPECT_EQ(read_udp_ex(b, sizeof b, h, 10, 1), 0);
  EXPECT_LE(write_udp_ex(b, sizeof b, h), 0);

  EmulatedUsbDevice& device = bench.Plug();
  EXPECT_EQ(get_udp_state_ex(h), PipeReady);
  EXPECT_EQ(PipeProblem(h).problem, OpenProblem::None);
  EXPECT_EQ(write_udp_ex(kPing.data(), 4, h), 4);
  EXPECT_EQ(device.OutTransfers(), std::vector<Bytes>{kPing});
}

TEST_F(UsbPipe, InterfaceClaimedByAnotherProgramIsBusy) {
  Bench bench;
  UsbShape shape;
  shape.claimError = EBUSY;
  bench.Plug(shape);
  const int h = bench.Open();
  ASSERT_GT(h, 0);
  EXPECT_NE(get_udp_state_ex(h), PipeReady);
  OpenFailure why = PipeProblem(h);
  EXPECT_EQ(why.problem, OpenProblem::Busy);
  EXPECT_EQ(why.explanation.rfind("/dev/bus/usb/001/", 0), 0u) << why.explanation;
  EXPECT_NE(why.explanation.find(" (the scanner's USB data pipe) is busy: another program holds it"),
            std::string::npos)
      << why.explanation;
}

// The device's replies in packets of the endpoint's size: short packets end
// a transfer, a full one ends it only with a zero-length packet behind it or
// when the host's buffer is full, otherwise at the host's time limit.
TEST_F(UsbPipe, RepliesOfEveryLengthArriveWhole) {
  for (const Speed& speed : kSpeeds) {
    SCOPED_TRACE(speed.name);
    Bench bench;
    EmulatedUsbDevice& device = bench.Plug(speed.shape);
    const int h = bench.Open();
    ASSERT_GT(h, 0);
    ASSERT_EQ(get_udp_state_ex(h), PipeReady);
    const size_t p = speed.packet;
    for (size_t length : std::vector<size_t>{1, p - 1, p, p + 1, 3 * p, 16384 + 5, 40000}) {
      SCOPED_TRACE(length);
      Bytes reply = PatternBytes(length, static_cast<uint32_t>(length));
      device.Send(reply);
      EXPECT_EQ(Take(h, length, 100), reply);  // in pieces no larger than the caller's buffer
    }
    // A zero-length packet alone is a transfer without bytes.
    device.SendPacket({});
    uint8_t b[16];
    EXPECT_EQ(read_udp_ex(b, sizeof b, h, 10, 1), 0);
    device.Send({7});
    EXPECT_EQ(Take(h, 1), Bytes{7});
    for (const UsbTransfer& t : device.Transfers()) {
      if (t.endpoint == 0x81) {
        EXPECT_EQ(t.requested % speed.packet, 0) << "IN buffers hold whole packets";
      }
      EXPECT_NE(t.status, -EOVERFLOW);
    }

    // Writes of any length go out as one transfer each.
    std::vector<Bytes> sent;
    for (size_t length : std::vector<size_t>{1, p, 4096, 8193}) {
      sent.push_back(PatternBytes(length, 99));
      EXPECT_EQ(write_udp_ex(sent.back().data(), static_cast<int>(length), h), static_cast<int>(length));
    }
    EXPECT_EQ(device.OutTransfers(), sent);
  }
}

// The scanner drops off the bus, idle or with a transfer in flight: the
// transfer ends, the pipe is no longer ready and leaves the device alone,
// and the same handle finds the scanner again when it comes back.
TEST_F(UsbPipe, Unplug) {
  enum Doing { Idle, Reading, Writing };
  struct Case {
    const char* name;
    Doing doing;
    int urbStatus;  // how the host controller gives the URB back
  };
  const std::vector<Case> cases = {
      {"idle", Idle, 0},
      {"read, device removed", Reading, -ESHUTDOWN},
      {"read, bus error", Reading, -EPROTO},
      {"read, URB killed", Reading, -ENOENT},
      {"write, device removed", Writing, -ESHUTDOWN},
      {"write, bus error", Writing, -EPROTO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    EmulatedUsbDevice& device = bench.Plug();
    const int h = bench.Open();
    ASSERT_GT(h, 0);
    ASSERT_EQ(get_udp_state_ex(h), PipeReady);
    uint8_t b[64] = {};
    if (c.doing == Idle) {
      device.Unplug();
    } else {
      device.UnplugAtSubmit(c.doing == Reading ? 0x81 : 0x02, 1, c.urbStatus);
      if (c.doing == Reading) {
        EXPECT_LE(read_udp_ex(b, sizeof b, h, 10, 1), 0);
      } else {
        EXPECT_LE(write_udp_ex(b, sizeof b, h), 0);
      }
      ASSERT_FALSE(device.Plugged());
      // udev has not told anyone yet: the next call may still try the device.
      get_udp_state_ex(h);
      read_udp_ex(b, sizeof b, h, 10, 1);
    }
    device.Settle();
    for (int i = 0; i < 50; ++i) {
      EXPECT_NE(get_udp_state_ex(h), PipeReady);
      EXPECT_EQ(read_udp_ex(b, sizeof b, h, 10, 1), 0);
      EXPECT_LE(write_udp_ex(b, sizeof b, h), 0);
    }
    EXPECT_LE(device.SubmitsWhileGone(), c.doing == Idle ? 0 : 1);

    device.Plug();
    ASSERT_EQ(get_udp_state_ex(h), PipeReady);
    EXPECT_EQ(write_udp_ex(kPing.data(), 4, h), 4);
    EXPECT_EQ(device.OutTransfers().back(), kPing);
    device.Send({1, 2, 3});
    EXPECT_EQ(Take(h, 3), (Bytes{1, 2, 3}));
  }
}

sim::ScannerConfig V1Scanner() {
  sim::ScannerConfig c;
  c.loader = sim::LoaderKind::UsbV1;
  c.usbMode = sim::kUsbPipe;
  return c;
}

// A text-command loader that skips the speed change on the pipe.
sim::ScannerConfig CommandScanner() {
  sim::ScannerConfig c;
  c.loader = sim::LoaderKind::Command;
  c.startInLoader = true;
  c.usbMode = sim::kUsbPipe;
  c.command.osVer = "oCore-III";
  c.command.bootVer = "V3.1";
  c.command.hardVer = "KD6452";
  c.command.finalWaitMs = 30;  // every empty read on USB waits out a transfer limit in real time
  return c;
}

Bytes Joined(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<size_t> Sizes(const std::vector<Bytes>& transfers) {
  std::vector<size_t> sizes;
  for (const Bytes& t : transfers) sizes.push_back(t.size());
  return sizes;
}

// Whole blocks on the virtual clock, the virtual scanner behind the device.
class UsbBlock : public UsbPipe {
 protected:
  UsbBlock() { SetProgramFolderOverride(folder.path()); }
  ~UsbBlock() override { SetProgramFolderOverride(""); }

  std::string BlockFile(const Bytes& bytes) {
    std::string path = folder.File("block.bin");
    EXPECT_TRUE(SaveFileBytes(path, bytes));
    return path;
  }
  std::string Log() const {
    auto bytes = LoadFileBytes(folder.File("UpgradeLog.log"));
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  SettlingClock clock;
  ScopedProcessClock scopedClock{clock};
  ScratchFolder folder;
};

TEST_F(UsbBlock, UsbV1) {
  const Bytes block = PatternBytes(10000, 41);
  for (const Speed& speed : kSpeeds) {
    SCOPED_TRACE(speed.name);
    sim::VirtualScanner scanner(V1Scanner());
    Bench bench(&clock);
    EmulatedUsbDevice& device = bench.Plug(speed.shape, &scanner);
    CkVEXZRUgdUSBV1 up;
    up.port = 0;
    up.frameSize = 4000;
    up.firmwarePath = BlockFile(block);
    ASSERT_EQ(up.RunUsbV1Upgrade(), Success) << Log();
    ASSERT_EQ(scanner.Blocks().size(), 1u);
    EXPECT_EQ(scanner.Blocks()[0].data, block);

    // One transfer per frame or packet, each as the protocol wrote it.
    std::vector<Bytes> expected = {DictateFrame("~UpgradeV1.0~"), ParameterPacket(10000, 4000)};
    for (size_t at = 0; at < block.size(); at += 4000) {
      expected.push_back(DataPacket(block.data() + at, static_cast<int>(std::min<size_t>(4000, block.size() - at))));
    }
    EXPECT_EQ(Sizes(device.OutTransfers()), (std::vector<size_t>{18, 17, 4008, 4008, 2008}));
    EXPECT_EQ(Joined(device.OutTransfers()), Joined(expected));
    EXPECT_TRUE(device.UnknownRequests().empty());
  }
}

TEST_F(UsbBlock, TextCommand) {
  const Bytes block = PatternBytes(10000, 42);
  for (const Speed& speed : kSpeeds) {
    SCOPED_TRACE(speed.name);
    sim::VirtualScanner scanner(CommandScanner());
    Bench bench(&clock);
    EmulatedUsbDevice& device = bench.Plug(speed.shape, &scanner);
    CkVEXZR3Ugd up;
    up.port = 0;
    up.firmwarePath = BlockFile(block);
    up.SetFileType("appl");
    up.frameSize = 8180;
    ASSERT_EQ(up.RunCommandUpgrade(), Success) << Log();
    ASSERT_EQ(scanner.Blocks().size(), 1u);
    EXPECT_EQ(scanner.Blocks()[0].data, block);
    // Frames of 4091 bytes go out as 4096 bytes: whole packets at either speed.
    auto sizes = Sizes(device.OutTransfers());
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 4096u), 3);
    EXPECT_TRUE(device.UnknownRequests().empty());
  }
}

// The scanner drops off the bus in the middle of a block: the pipe says so
// at once, the protocol ends at once as it would for a silent device (also
// in waits that have no limit), and nothing more goes to the vanished device.
TEST_F(UsbBlock, ScannerUnpluggedMidBlock) {
  struct Case {
    const char* name;
    bool v1;
    const char* goneAt;
    int result;
    const char* logText;
  };
  const std::vector<Case> cases = {
      {"text-command, second frame", false, "frame:1", Timeout, "Over time!"},
      {"USB V1, while configuring", true, "v1config", Timeout, "Over time!"},
      {"USB V1, second data packet", true, "v1data:1", Timeout, "Over time!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScannerConfig config = c.v1 ? V1Scanner() : CommandScanner();
    config.goneAt = c.goneAt;
    sim::VirtualScanner scanner(config);
    Bench bench(&clock);
    EmulatedUsbDevice& device = bench.Plug(kSpeeds[0].shape, &scanner);
    std::unique_ptr<CkVEXUgd> up;
    if (c.v1) {
      up = std::make_unique<CkVEXZRUgdUSBV1>();
      up->frameSize = 4000;
    } else {
      up = std::make_unique<CkVEXZR3Ugd>();
      up->SetFileType("appl");
      up->frameSize = 8180;
    }
    up->port = 0;
    up->firmwarePath = BlockFile(PatternBytes(10000, 43));
    int64_t goneAt = -1;
    clock.hook = [&] {
      if (goneAt < 0 && scanner.Gone()) goneAt = NowMs();
      if (goneAt >= 0 && NowMs() - goneAt > 30000) up->userBreak = 1;  // STOP, should it wait on
    };
    EXPECT_EQ(c.v1 ? up->RunUsbV1Upgrade() : up->RunCommandUpgrade(), c.result) << Log();
    clock.hook = nullptr;
    ASSERT_TRUE(scanner.Gone());
    EXPECT_LT(NowMs() - goneAt, 100);
    EXPECT_FALSE(device.Plugged());
    EXPECT_LE(device.SubmitsWhileGone(), 1);
    EXPECT_NE(Log().find(c.logText), std::string::npos) << Log();
  }
}

}  // namespace
}  // namespace tolvar::test
