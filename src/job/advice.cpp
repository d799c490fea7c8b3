/*
 * Turns run events into one plain-language advice line each, written out through Advise.
 * AdviceReader returns a reader that tracks the last upgrade phase between JobStarted and Outcome.
 * It answers certain whole log lines (USB modes, probing) and file checks. At the outcome it picks
 * advice from the result, that phase and the job's flags. UsesClassicProtocol and ProbeDuration
 * feed both that choice and the probing line, and CloseAfterFlashNotice serves the window's close
 * request.
 */
#include "job/advice.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <variant>

#include "job/monitor.h"
#include "job/progress_line.h"
#include "job/text_format.h"
#include "job/window_reader.h"
#include "package/plain_signature.h"
#include "platform/program_folder.h"
#include "protocols/upgrader.h"
#include "protocols/usb_v1_upgrader.h"
#include "window/main_window_texts.h"

namespace tolvar {

namespace {

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // Puts commas between names and " or " before the last one: {"A","B","C"} gives "A, B or C",
    // and two names give "A or B".
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

// What the scanner was doing in `phase`, to finish "stopped answering while ...".
const char* Doing(int phase) {
  switch (static_cast<UpgradePhase>(phase)) {
    case UpgradePhase::UpgradeRequest:
      return "it was asked to restart into its loader";
    case UpgradePhase::ProxyLoader:
      return "it received the proxy loader";
    case UpgradePhase::Sending:
      return "it received the firmware";
    case UpgradePhase::Erasing:
      return "it erased its flash";
    case UpgradePhase::Programming:
      return "it wrote its flash";
    case UpgradePhase::Configuring:
      return "it finished the block";
    case UpgradePhase::Restarting:
    case UpgradePhase::ReadingVersion:
    case UpgradePhase::DefaultSettings:
      return "it restarted";
    case UpgradePhase::WaitingForLoader:
    // Any phase not listed, including -1 before the first PhaseChanged, falls back to the probing
    // wording.
    default:
      return "the program probed for its loader";
  }
}

// The file suits the product weakly, or not at all: name both.
std::string FileAdvice(const FileChecked& checked) {
  const std::string& scanner = checked.hardwareName;
  if (checked.package) {
    // A package is remarked on only when it does not suit; a plain file also gets advice when it
    // is doubtful.
    if (checked.verdict != FileVerdict::DoesNotSuit) return {};
    return TextFormat(kPackageForOtherFormat, checked.engine.c_str(), scanner.c_str(), scanner.c_str());
  }
  if (checked.verdict != FileVerdict::DoesNotSuit && checked.verdict != FileVerdict::Doubtful) return {};
  if (scanner.empty()) return kPlainNoProduct;
  uint32_t word = 0;
  // The products are named from the file's first word; a file that cannot be read gets no advice.
  if (!ReadFirstWord(FirmwareFilePath(checked.file), word)) return {};
  std::vector<std::string> signed_ = ProductsSignedBy(word);
  if (checked.verdict == FileVerdict::Doubtful) {
    std::vector<std::string> others;
    for (const std::string& name : signed_) {
      // Signed names that begin the scanner's name count as the scanner itself: for scanner
      // "X200-B" and signed {"X200","Y1"}, only "Y1" is named.
      if (scanner.compare(0, name.size(), name) != 0) others.push_back(name);
    }
    return TextFormat(kPlainWeakFormat, scanner.c_str(), others.empty() ? "another product" : Joined(others).c_str());
  }
  if (signed_.empty()) return TextFormat(kPlainUnsignedFormat, scanner.c_str());
  return TextFormat(kPlainSignedFormat, Joined(signed_).c_str(), scanner.c_str(), scanner.c_str());
}

// Every copy of the reader shares this through a pointer, so the phase stored on PhaseChanged is
// the one OutcomeAdvice reads.
struct State {
  std::atomic<int> phase{-1};  // the running (or last) job's last phase
};

std::string OutcomeAdvice(const UpgradeJob& job, const Outcome& outcome, int phase) {
  // A stop ends the job with whatever result stood (before the first block,
  // the parameter error): what the operator needs is where the stop left it.
  const int result = outcome.stopped ? UserBreak : outcome.result;
  // A non-negative result still gets advice when the scanner did not come back or gave no
  // identification.
  if (result >= 0) {
    if (outcome.exitCode == ToInt(ExitCode::NotBack)) return kNotBackAdvice;
    if (outcome.exitCode == ToInt(ExitCode::NoIdentification)) return kNoVersionAdvice;
    return {};
  }
  // An unplugged scanner explains any failure, so it is checked before the result is looked at.
  if (job.scannerGone.load()) return kUnpluggedAdvice;
  const bool probing = phase < 0 || phase == static_cast<int>(UpgradePhase::WaitingForLoader);
  switch (result) {
    case UserBreak:
      // Stopped before the scanner left its application: nothing changed.
      if (phase < 0 || (phase == static_cast<int>(UpgradePhase::UpgradeRequest) && !job.requestTaken.load())) {
        return {};
      }
      // The classic proxy loader, once it runs, waits for its data for ever.
      if (UsesClassicProtocol(job) && phase == static_cast<int>(UpgradePhase::Sending)) {
        return kStoppedPowerCycleAdvice;
      }
      return kStoppedInLoaderAdvice;
    case Timeout:
      return TextFormat(kTimeoutFormat, Doing(phase));
    case ParamError:
      return probing && UsesClassicProtocol(job) ? kAnsweredAsApplication : kParamErrorAdvice;
    case UnknownError: {
      const std::string limit = ProbeDuration(job);
      if (probing && !limit.empty()) return TextFormat(kNoLoaderAnsweredFormat, limit.c_str());
      return kUnknownErrorAdvice;
    }
    default:
      return {};
  }
}

}  // namespace

bool UsesClassicProtocol(const UpgradeJob& job) {
  switch (job.loaderFamily) {
    case LoaderFamily::ClassicKD5310:
    case LoaderFamily::ClassicKD53xx:
      return true;
    case LoaderFamily::UsbV1:
      // The USB V1 family runs the classic protocol over a numbered port when bulkToSerial is 0.
      return job.settings.port != 0 && job.bulkToSerial == 0;
    case LoaderFamily::TextCommand:
      break;
  }
  return false;
}

std::string ProbeDuration(const UpgradeJob& job) {
  if (job.loaderFamily == LoaderFamily::UsbV1 && !UsesClassicProtocol(job)) {
    if (job.settings.port == 0) return {};
    // Rounds milliseconds up to whole seconds: 50001 ms gives 51.
    return Duration((UsbV1ProbeLimitMs() + 999) / 1000);
  }
  return Duration((BootRomProbeLimitMs() + 999) / 1000);
}

std::string CloseAfterFlashNotice(const UpgradeJob& job) {
  const CkVEXUgd* up = job.upgrader.load();
  const UpgradePhase phase = up ? static_cast<UpgradePhase>(up->phase.load()) : UpgradePhase::Programming;
  // Without an upgrader, the notice names programming with no time left; a negative time left
  // shows as 0.
  const int64_t left = up ? std::max<int64_t>(0, up->FlashLeftMs()) : 0;
  std::string notice =
      TextFormat(kCloseAfterFlashFormat, FlashWords(phase), Duration(WholeSeconds(left)).c_str());
  // This is added only when blocks follow the current one: block 0 of 2 appends the note, block 1
  // of 2 does not.
  if (job.currentBlock.load() + 1 < job.blockCount) notice += kCloseStopsTheRest;
  return notice;
}

RunEvents::Reader AdviceReader(UpgradeJob& job) {
  auto state = std::make_shared<State>();
  // The job is held by reference, so it must outlive the reader.
  return [&job, state](const RunEvent& event) {
    if (const auto* log = std::get_if<LogText>(&event)) {
      // Appended pieces are ignored; only whole-line texts are matched.
      if (log->append) return;
      if (log->text == kHidModeText) {
        Advise(job, kHidModeAdvice);
      } else if (log->text == kDataPipeModeText) {
        Advise(job, kDataPipeModeAdvice);
      } else if (log->text == kProbingText) {
        const std::string limit = ProbeDuration(job);
        Advise(job, limit.empty() ? std::string(kProbeUntilPipe) : TextFormat(kProbeForFormat, limit.c_str()));
      }
    } else if (const auto* checked = std::get_if<FileChecked>(&event)) {
      Advise(job, FileAdvice(*checked));
    } else if (std::holds_alternative<JobStarted>(event)) {
      // Each new job forgets the last job's phase, so a stop before any phase counts as nothing
      // changed.
      state->phase = -1;
    } else if (const auto* phase = std::get_if<PhaseChanged>(&event)) {
      state->phase = static_cast<int>(phase->phase);
    } else if (const auto* outcome = std::get_if<Outcome>(&event)) {
      Advise(job, OutcomeAdvice(job, *outcome, state->phase.load()));
    }
  };
}

}  // namespace tolvar
