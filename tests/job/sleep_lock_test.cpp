// A job keeps the machine awake from FLASH until it has ended, however it
// ends: the inhibitor lock as the logind stand-in on a private system bus
// sees it taken and closed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "job/monitor.h"
#include "job/upgrade_job.h"
#include "job/upgrade_worker.h"
#include "sim/adapters/in_process.h"
#include "sim/stand_in_loaders.h"
#include "sim/virtual_scanner.h"
#include "support/hooked_clock.h"
#include "support/package_writer.h"
#include "support/process_state.h"
#include "support/system_bus.h"
#include "support/temp_files.h"
#include "support/usb_devices_file.h"
#include "window/headless_window.h"

namespace tolvar {
namespace {

// The port the in-process adapter serves; the failure case points the job at kCom + 1, which
// nothing serves, so opening it fails.
constexpr int kCom = 7;

// Members are built in declaration order, so the scanner exists before the link that wraps it, and
// the job is destroyed before the bus, window and clock it uses.
struct World {
  explicit World(const sim::ScannerConfig& cfg) : scanner(cfg), link(scanner, kCom) {
    job = std::make_unique<UpgradeJob>();
    job->window = &window;
    job->settings.port = kCom;
    job->settings.baudRate = 115200;
    job->loaderFamily = LoaderFamily::ClassicKD5310;
    // One 3000-byte plain file as the only block: entry 0's size is the file's size and blockCount
    // is 1.
    auto bytes = test::PatternBytes(3000, 1);
    std::string path = folder.File("firmware.bin");
    EXPECT_TRUE(test::SaveFileBytes(path, bytes));
    std::strcpy(job->settings.firmwareFile, path.c_str());
    job->trailer.entries[0].size = static_cast<int32_t>(bytes.size());
    job->blockCount = 1;
    EXPECT_TRUE(sim::WriteStandInLoaders(folder.path()));
  }
  ~World() {
    // The job is null after the case that resets it, so this runs only for a job that is still
    // there, before the scanner, link and bus go.
    if (job) FinishWorkers(*job);
  }
  bool WorkerEnds() {
    // Real time, not the hooked clock: polls every 1 ms and gives up after 60 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (WorkerExitCode(*job) != kWorkerDone) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // The worker ends and the monitor's next tick ends the job.
  void FinalTick(int expectedResult) {
    ASSERT_TRUE(WorkerEnds());
    EXPECT_TRUE(job->sleepLock.Held());  // the job has not ended before this tick
    OnMonitorTimer(*job, kMonitorTimerId);
    EXPECT_EQ(job->result.load(), expectedResult);
    // A zero timer id means the monitor's timer was given back.
    EXPECT_EQ(job->timerId.load(), 0u);
  }

  test::SavedProcessValues saved;
  test::HookedClock clock;
  ScopedProcessClock useClock{clock};
  test::ProgramFolder folder;
  test::UsbDevicesFile usb;  // the scanner never shows on USB after the job
  test::PrivateSystemBus bus;
  sim::VirtualScanner scanner;
  sim::InProcessAdapter link;
  HeadlessWindow window;
  std::unique_ptr<UpgradeJob> job;
};

sim::ScannerConfig ClassicInRom() {
  sim::ScannerConfig cfg;
  cfg.loader = sim::LoaderKind::Classic;
  cfg.startInLoader = true;
  return cfg;
}

TEST(SleepLock, HeldFromStartUntilTheJobEndsOnEveryOutcome) {
  sim::ScannerConfig refusing;
  refusing.loader = sim::LoaderKind::Classic;
  // Refuses the upgrade request and then goes silent, so the silent run below ends inside the
  // worker.
  refusing.upGradeAnswer = sim::UpgradeAnswer::Nak;
  refusing.silentAt = "upgrade";
  struct Case {
    const char* name;
    sim::ScannerConfig cfg;
    std::function<void(World&)> prepare;
    std::function<void(World&)> end;
  } cases[] = {
      {"success", ClassicInRom(), [](World&) {}, [](World& w) { w.FinalTick(Success); }},
      {"failure", ClassicInRom(), [](World& w) { w.job->settings.port = kCom + 1; },
       [](World& w) { w.FinalTick(OpenPortFailed); }},
      {"STOP", ClassicInRom(), [](World&) {},
       [](World& w) {
         EXPECT_TRUE(w.job->sleepLock.Held());
         // STOP ends the job itself, with no final tick.
         StopUpgrade(*w.job);
       }},
      {"a silent run that ends from the worker", refusing,
       [](World& w) {
         w.job->silent = 1;
         // Identified, so the worker sends the upgrade request first; its refusal ends the silent
         // run with exit code 103 and closes the window.
         w.job->deviceIdentified = 1;
       },
       [](World& w) {
         ASSERT_TRUE(w.WorkerEnds());
         EXPECT_EQ(silentExitCode.load(), 103);
         EXPECT_TRUE(w.window.IsClosed());
       }},
      {"the program ends during the job", ClassicInRom(), [](World&) {},
       [](World& w) {
         EXPECT_TRUE(w.job->sleepLock.Held());
         // Destroying the job mid-run must close the lock; the null job also skips the held check
         // below.
         w.job.reset();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w(c.cfg);
    ASSERT_TRUE(w.bus.Ok());
    c.prepare(w);
    StartUpgrade(*w.job);
    // Starting takes exactly one inhibitor lock, for both sleep and shutdown.
    ASSERT_EQ(w.bus.Record().size(), 1u);
    // rfind at position 0 checks only that the record starts with this prefix.
    EXPECT_EQ(w.bus.Record()[0].rfind("inhibit 1 ssss sleep:shutdown|", 0), 0u) << w.bus.Record()[0];
    c.end(w);
    // Waits for the release to show instead of reading the record at once.
    EXPECT_TRUE(w.bus.WaitForRecord("release 1"));
    EXPECT_EQ(w.bus.Record().size(), 2u);  // one lock, closed once
    if (w.job) {
      EXPECT_FALSE(w.job->sleepLock.Held());
    }
  }
}

}  // namespace
}  // namespace tolvar
