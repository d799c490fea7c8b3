#pragma once
// Shared pieces of the protocol tests: the virtual scanner behind a COM port
// or the scripted device, helpers for the frame and failure tables, and a
// fixture that gives every test its own upgrade log.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "protocols/upgrader.h"
#include "sim/adapters/in_process.h"
#include "sim/virtual_scanner.h"
#include "support/hooked_clock.h"
#include "support/package_writer.h"
#include "support/scripted_device.h"
#include "support/temp_files.h"

namespace tolvar::test {

constexpr int kCom = ScriptedDevice::kPort;
const std::string kBreak = "----- UPGRADE BREAK -----!\r\n";

Bytes Join(std::initializer_list<Bytes> parts);

// Occurrences of `needle` in `hay`.
size_t Count(std::string_view hay, std::string_view needle);

// The virtual scanner in each loader. Classic: in its boot ROM, with erase
// and programming times that keep the progress dots off the second
// boundaries. Text-command: in its boot loader. USB V1: on the data pipe, or
// (`pipe` false) the USB virtual COM port.
sim::ScannerConfig ClassicDevice();
sim::ScannerConfig CommandDevice();
sim::ScannerConfig V1Device(bool pipe = true);

// The virtual scanner behind COM kCom and the data pipe.
struct Model {
  explicit Model(const sim::ScannerConfig& config) : scanner(config), link(scanner, kCom) {}
  sim::VirtualScanner scanner;
  sim::InProcessAdapter link;
};

// A change to the virtual scanner of a failure-table row.
using ModelChange = std::function<void(sim::ScannerConfig&)>;
// It falls silent at `step`.
ModelChange SilentAt(std::string step);
// It sends `bytes` instead of its answer at `step`.
ModelChange StrayAt(std::string step, Bytes bytes);
// It rejects frame `frame` `times` times.
ModelChange RejectFrame(int frame, int times);

// The device of a failure-table row: the virtual scanner made from `base`
// with `model`'s change, or (when `model` is null) the scripted device that
// `script` sets up.
struct RowDevice {
  RowDevice(sim::ScannerConfig base, const ModelChange& model, const std::function<void(ScriptedDevice&)>& script);
  std::unique_ptr<Model> model;
  std::unique_ptr<ScriptedDevice> scripted;
};

// What a frame's answers lead to: one answer a send (the last one repeats;
// none: silence), the result, the sends and the rejections counted.
struct FrameAnswers {
  const char* name;
  Bytes answers;
  int result;
  size_t sends;
  int errors;
};
// Answers the k-th write with answers[k] (the last one repeating), `delayMs`
// later; silence when there are none.
ScriptedDevice::Handler AnswerInTurn(const Bytes& answers, int delayMs);
// The bad byte ('Z' in the tables) after UnexpectedByte, and a Timeout that
// came after `limitMs` and at most `slackMs` later.
void ExpectFrameEnd(const CkVEXUgd& up, const FrameAnswers& c, int64_t tookMs, int limitMs, int slackMs);

// Every test gets its own program folder (and so its own upgrade log) and
// runs on the virtual clock, whose hook sees the moment the code under test
// goes to sleep.
class ProtocolTest : public ::testing::Test {
 protected:
  // The upgrade log file as stored.
  std::string RawLog() const;
  // The texts of the Log calls: the stored file with the line feeds turned
  // back (one CR before every LF dropped) and the start and end lines cut.
  std::string Texts() const;
  // Writes a block file into the program folder; returns its path.
  std::string BlockFile(const std::string& name, const Bytes& bytes) const;

  HookedClock clock{HookedClock::HookAt::BeforeSleep};
  ScopedProcessClock scopedClock{clock};
  ProgramFolder folder;
};

}  // namespace tolvar::test
