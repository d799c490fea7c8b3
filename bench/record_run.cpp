// What recording one run costs: inserting its row and completing it
// (UpgradeRecord::Begin + Finish, each its own transaction in WAL mode), and
// a whole run through the recorder (its events, the file's SHA-256, the row,
// the copy of the upgrade log). The database lives in the tests' scratch
// folder ($TMPDIR, else /tmp). Report the median of the repetitions.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "job/run_events.h"
#include "protocols/upgrade_result.h"
#include "record/run_recorder.h"
#include "record/upgrade_record.h"
#include "support/temp_files.h"

namespace {

using namespace tolvar;

RunRow SampleRow() {
  RunRow row;
  row.kind = "silent";
  row.programVersion = "3.3";
  row.port = "COM65 /dev/ttyACM0";
  row.usbPath = "1-1.3";
  row.serial = "S1234567";
  row.model = "KD6415";
  row.hardwareName = "KD6415-SR";
  row.versionBefore = "306044";
  row.fileName = "/srv/firmware/KD6415_306100.pkg";
  row.fileSha256 = std::string(64, 'a');
  row.packageVersion = "306100";
  return row;
}

void BeginAndFinish(benchmark::State& state) {
  test::ScratchFolder folder;
  std::string error;
  auto record = UpgradeRecord::Open(folder.File("upgrades.sqlite"), &error);
  if (!record) {
    state.SkipWithError(error.c_str());
    return;
  }
  RunRow row = SampleRow();
  for (auto _ : state) {
    const int64_t id = record->Begin(row);
    row.exitCode = 300;
    row.result = Success;
    row.outcome = "upgraded";
    row.versionAfter = "306100";
    row.bytesSent = 2 * 1024 * 1024;
    row.durationMs = 42000;
    if (id < 0 || !record->Finish(id, row)) {
      state.SkipWithError(record->LastError().c_str());
      return;
    }
  }
}
BENCHMARK(BeginAndFinish)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

// Everything a recorded silent run adds, for a 2 MiB package.
void WholeRecordedRun(benchmark::State& state) {
  test::ScratchFolder folder;
  const std::vector<uint8_t> package = bench::Pattern(2 * 1024 * 1024, 7);
  const std::vector<uint8_t> log(20 * 1024, 'l');
  if (!test::SaveFileBytes(folder.File("fw.pkg"), package)) {
    state.SkipWithError("no scratch file");
    return;
  }
  RecorderSetup setup;
  setup.databasePath = folder.File("upgrades.sqlite");
  const std::string base = folder.path();
  setup.filePath = [base](const std::string& name) { return base + "/" + name; };
  setup.upgradeLog = folder.File("UpgradeLog.log");
  setup.logFolder = folder.File("state");
  RunRecorder recorder(setup);
  RunEvents events;
  events.Subscribe(recorder.Reader());
  int run = 0;
  for (auto _ : state) {
    // A file that changed: its digest is computed again.
    state.PauseTiming();
    std::vector<uint8_t> changed = package;
    changed[0] = static_cast<uint8_t>(++run);
    test::SaveFileBytes(folder.File("fw.pkg"), changed);
    test::SaveFileBytes(folder.File("UpgradeLog.log"), log);
    state.ResumeTiming();
    events.Emit(ScannerFound{"COM65", "/dev/ttyACM0", UsbMode::Com, "1-1.3"});
    events.Emit(ScannerIdentified{"KD6415", "KD6415-SR", "306044", "S1234567", ""});
    events.Emit(FileChecked{FileVerdict::Suits, "fw.pkg", true, "306100", "R2", "KH47", "KD6415", "KD6415-SR"});
    events.Emit(JobStarted{1});
    events.Emit(Progress{0, 1, 2097152, 2097152, 2097152, 2097152, 100, false});
    events.Emit(Outcome{Success, 300, "Upgrade succeeded", "306100", 42000});
    recorder.Flush();
  }
}
BENCHMARK(WholeRecordedRun)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
