// The phases each protocol reports for one block, in order, against the
// virtual scanner in virtual time; and where the list stops when the scanner
// falls silent.
#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include "protocol_fixture.h"
#include "protocols/command_upgrader.h"
#include "protocols/upgrade_phase.h"
#include "protocols/usb_v1_upgrader.h"
#include "sim/stand_in_loaders.h"

namespace tolvar {

// Failures name the phases.
void PrintTo(UpgradePhase phase, std::ostream* os) { *os << PhaseName(phase); }

namespace test {
namespace {

using P = UpgradePhase;

enum class Protocol { Classic, UsbV1, Command };

class Phases : public ProtocolTest {
 protected:
  // The stand-in proxy loaders beside the program, for the classic rows.
  void SetUp() override { ASSERT_TRUE(sim::WriteStandInLoaders(folder.path())); }
};

TEST_F(Phases, EachProtocolReportsTheBlocksPhasesInOrder) {
  struct Row {
    const char* name;
    Protocol protocol;
    ModelChange change;  // null: the device as it is
    int result;
    std::vector<UpgradePhase> phases;
  };
  const std::vector<Row> rows = {
      {"classic block", Protocol::Classic, nullptr, Success,
       {P::WaitingForLoader, P::ProxyLoader, P::Sending, P::Erasing, P::Programming}},
      {"classic, silent after the first frame", Protocol::Classic, SilentAt("frame:1"), Timeout,
       {P::WaitingForLoader, P::ProxyLoader, P::Sending}},
      // Neither '$' nor '%': programming never begins.
      {"classic, silent while erasing", Protocol::Classic, SilentAt("erase"), Timeout,
       {P::WaitingForLoader, P::ProxyLoader, P::Sending, P::Erasing}},
      {"USB V1 block", Protocol::UsbV1, nullptr, Success, {P::WaitingForLoader, P::Sending, P::Programming}},
      {"text-command block", Protocol::Command, nullptr, Success,
       {P::WaitingForLoader, P::Sending, P::Programming, P::Configuring}},
      // A failed block gets no closing exchange of its own.
      {"text-command, silent in the final wait", Protocol::Command, SilentAt("final"), Timeout,
       {P::WaitingForLoader, P::Sending, P::Programming}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::ScannerConfig config = row.protocol == Protocol::Classic ? ClassicDevice()
                                : row.protocol == Protocol::UsbV1 ? V1Device()
                                                                  : CommandDevice();
    if (row.change) row.change(config);
    Model m(config);
    std::unique_ptr<CkVEXUgd> up;
    switch (row.protocol) {
      case Protocol::Classic:
        up = std::make_unique<CkVEXUgd>();
        up->port = kCom;
        up->SetLoaderName("RomSST16.bin");
        break;
      case Protocol::UsbV1:
        up = std::make_unique<CkVEXZRUgdUSBV1>();
        up->port = 0;
        up->frameSize = 4000;
        break;
      case Protocol::Command:
        up = std::make_unique<CkVEXZR3Ugd>();
        up->port = kCom;
        up->SetFileType("kern");
        up->frameSize = 1024;
        break;
    }
    up->firmwarePath = BlockFile("block.bin", PatternBytes(1000, 7));
    // Left from a block before that stopped while waiting for its loader:
    // this block reports that phase again.
    up->phase = static_cast<int32_t>(P::WaitingForLoader);
    std::vector<UpgradePhase> seen;
    up->onPhase = [&seen](UpgradePhase p) { seen.push_back(p); };

    int result = row.protocol == Protocol::Classic ? up->RunClassicUpgrade()
                 : row.protocol == Protocol::UsbV1 ? up->RunUsbV1Upgrade()
                                                   : up->RunCommandUpgrade();
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(seen, row.phases);
    EXPECT_EQ(up->phase.load(), static_cast<int32_t>(row.phases.back()));
  }
}

// While the flash is written each protocol publishes the limit of the wait
// in progress and the latest end of the writing, which the window shows.
TEST_F(Phases, FlashWritingPublishesItsLimitsAndEnd) {
  struct Row {
    const char* name;
    Protocol protocol;
    std::vector<std::pair<UpgradePhase, int>> limits;  // per phase of the flash writing
    int stageLimitMs;                                   // the longest the writing can take from a wait's start
  };
  const std::vector<Row> rows = {
      {"classic", Protocol::Classic, {{P::Erasing, 2000}, {P::Programming, 80000}}, 82000},
      {"USB V1", Protocol::UsbV1, {{P::Programming, 20000}}, 20000},
      {"text commands", Protocol::Command, {{P::Programming, 30000}}, 30000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::ScannerConfig config = row.protocol == Protocol::Classic ? ClassicDevice()
                                : row.protocol == Protocol::UsbV1 ? V1Device()
                                                                  : CommandDevice();
    Model m(config);
    std::unique_ptr<CkVEXUgd> up = row.protocol == Protocol::Classic ? std::make_unique<CkVEXUgd>()
                                   : row.protocol == Protocol::UsbV1 ? std::make_unique<CkVEXZRUgdUSBV1>()
                                                                     : std::unique_ptr<CkVEXUgd>(new CkVEXZR3Ugd());
    up->port = row.protocol == Protocol::UsbV1 ? 0 : kCom;
    up->frameSize = row.protocol == Protocol::UsbV1 ? 4000 : 1024;
    up->SetLoaderName("RomSST16.bin");
    up->SetFileType("kern");
    up->firmwarePath = BlockFile("block.bin", PatternBytes(1000, 7));
    std::map<UpgradePhase, int> seen;
    int64_t longest = 0;
    clock.SetHook([&] {
      if (up->stage.load() != Configuring || up->flashEndsMs.load() < 0) return;
      const auto phase = static_cast<UpgradePhase>(up->phase.load());
      if (phase != P::Erasing && phase != P::Programming) return;
      seen[phase] = up->flashWaitLimitMs.load();
      longest = std::max<int64_t>(longest, up->flashEndsMs.load() - NowMs());
    });
    const int result = row.protocol == Protocol::Classic ? up->RunClassicUpgrade()
                       : row.protocol == Protocol::UsbV1 ? up->RunUsbV1Upgrade()
                                                         : up->RunCommandUpgrade();
    clock.SetHook(nullptr);
    EXPECT_EQ(result, Success);
    EXPECT_EQ(seen, (std::map<UpgradePhase, int>(row.limits.begin(), row.limits.end())));
    EXPECT_GT(longest, 0);
    EXPECT_LE(longest, row.stageLimitMs);
  }
}

// The window says how long the first probe lasts when nothing answers: the
// figures hold against a device that stays silent, and are not far above
// what the probe takes.
TEST_F(Phases, ProbeLimitsBoundAProbeThatNothingAnswers) {
  struct Row {
    const char* name;
    Protocol protocol;
    const char* silentAt;
    int limitMs;
    int result;
  };
  const Row rows[] = {
      {"boot ROM", Protocol::Classic, "rom", BootRomProbeLimitMs(), UnknownError},
      {"USB V1 on a COM port", Protocol::UsbV1, "v1dictate", UsbV1ProbeLimitMs(), Timeout},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::ScannerConfig config = row.protocol == Protocol::Classic ? ClassicDevice() : V1Device(false);
    config.silentAt = row.silentAt;
    Model m(config);
    std::unique_ptr<CkVEXUgd> up = row.protocol == Protocol::Classic ? std::make_unique<CkVEXUgd>()
                                                                      : std::make_unique<CkVEXZRUgdUSBV1>();
    up->port = kCom;
    up->SetLoaderName("RomSST16.bin");
    up->firmwarePath = BlockFile("block.bin", PatternBytes(100, 7));
    int64_t probingFrom = -1;
    up->onPhase = [&](UpgradePhase p) {
      if (p == P::WaitingForLoader) probingFrom = NowMs();
    };
    const int result = row.protocol == Protocol::Classic ? up->RunClassicUpgrade() : up->RunUsbV1Upgrade();
    const int64_t took = NowMs() - probingFrom;
    EXPECT_EQ(result, row.result);
    ASSERT_GE(probingFrom, 0);
    EXPECT_LE(took, row.limitMs);
    EXPECT_GE(took, row.limitMs * 8 / 10) << took << " of " << row.limitMs;
  }
}

}  // namespace
}  // namespace test
}  // namespace tolvar
