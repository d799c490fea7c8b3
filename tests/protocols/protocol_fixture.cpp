/*
 * Helpers shared by the protocol tests. They build byte buffers, count text, and give base scanner
 * configs for the classic, text-command and USB V1 loaders. They also make closures that change a
 * config before a Model is built on it. RowDevice runs either such a change or a script, and the
 * log readers turn the upgrade log into plain text for comparison.
 */
#include "protocol_fixture.h"

#include <algorithm>

namespace tolvar::test {

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Counts matches that do not overlap, so "aaaa" with "aa" gives 2. An empty needle returns 0,
// since the search would never move forward.
size_t Count(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

sim::ScannerConfig ClassicDevice() {
  sim::ScannerConfig c;
  c.loader = sim::LoaderKind::Classic;
  c.startInLoader = true;
  c.classic.erasePeriodMs = 600;
  c.classic.eraseMs = 2000;
  c.classic.programMs = 2500;
  return c;
}

sim::ScannerConfig CommandDevice() {
  sim::ScannerConfig c;
  c.loader = sim::LoaderKind::Command;
  c.startInLoader = true;
  return c;
}

sim::ScannerConfig V1Device(bool pipe) {
  sim::ScannerConfig c;
  c.loader = sim::LoaderKind::UsbV1;
  if (pipe) {
    c.usbMode = sim::kUsbPipe;
  } else {
    c.usbComPort = true;
  }
  return c;
}

ModelChange SilentAt(std::string step) {
  return [step = std::move(step)](sim::ScannerConfig& c) { c.silentAt = step; };
}

ModelChange StrayAt(std::string step, Bytes bytes) {
  return [step = std::move(step), bytes = std::move(bytes)](sim::ScannerConfig& c) {
    c.strayAt = step;
    c.strayBytes = bytes;
  };
}

ModelChange RejectFrame(int frame, int times) {
  return [frame, times](sim::ScannerConfig& c) {
    c.rejectFrame = frame;
    c.rejectTimes = times;
  };
}

RowDevice::RowDevice(sim::ScannerConfig base, const ModelChange& change,
                     const std::function<void(ScriptedDevice&)>& script) {
  // With a change, the changed config builds a Model. Without one, the script fills a
  // ScriptedDevice.
  if (change) {
    change(base);
    model = std::make_unique<Model>(base);
  } else {
    scripted = std::make_unique<ScriptedDevice>();
    script(*scripted);
  }
}

ScriptedDevice::Handler AnswerInTurn(const Bytes& answers, int delayMs) {
  return [answers, delayMs, n = size_t{0}](ScriptedDevice& d, const ScriptedDevice::Write&) mutable {
    // Each write gets the next answer byte, and after the last one that byte repeats: with answers
    // {A,B}, the third write gets B. With no answers, nothing is sent.
    if (!answers.empty()) d.Send({answers[std::min(n, answers.size() - 1)]}, delayMs);
    ++n;
  };
}

void ExpectFrameEnd(const CkVEXUgd& up, const FrameAnswers& c, int64_t tookMs, int limitMs, int slackMs) {
  if (c.result == UnexpectedByte) {
    EXPECT_EQ(up.badByte, 'Z');
  }
  // A timeout must come after the limit, but no later than the limit plus the slack.
  if (c.result == Timeout) {
    EXPECT_GT(tookMs, limitMs);
    EXPECT_LE(tookMs, limitMs + slackMs);
  }
}

std::string ProtocolTest::RawLog() const { return LoadFileText(folder.File("UpgradeLog.log")); }

std::string ProtocolTest::Texts() const {
  std::string raw = RawLog();
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Drops only the CR of each CRLF pair. A lone CR stays.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  // "===== Start: ...  \n" ahead, "\n===== End: ...  \n" behind.
  size_t body = text.find('\n');
  // The body starts after the first line. With no newline at all, the body is empty.
  body = body == std::string::npos ? text.size() : body + 1;
  size_t end = text.rfind("\n===== End: ");
  // With no end banner, or one that comes before the body, the text runs to the end.
  if (end == std::string::npos || end < body) end = text.size();
  return text.substr(body, end - body);
}

std::string ProtocolTest::BlockFile(const std::string& name, const Bytes& bytes) const {
  std::string path = folder.File(name);
  EXPECT_TRUE(SaveFileBytes(path, bytes));
  return path;
}

}  // namespace tolvar::test
