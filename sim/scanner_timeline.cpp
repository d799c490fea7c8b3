// The timeline: bytes in and out with their times, timers, and the faults
// applied at each step of an answer.
#include <algorithm>

#include "sim/scanner_internal.h"
#include "sim/virtual_scanner.h"

namespace tolvar::sim {

using namespace internal;

// Moves the bytes due by `nowUs` to the host side of each link, or drops them
// when the host cannot take them then (wrong rate, port closed, device gone
// from that USB mode). Called before every change of those conditions.
void VirtualScanner::Settle(int64_t nowUs) {
  // Index 0 and 1 cover both links through the Link values, the same indexes out_, delivered_ and
  // outFreeUs_ use.
  for (int li = 0; li < 2; ++li) {
    auto& q = out_[li];
    // Emit appends bytes with rising due times, so each queue is sorted and the loop stops at the
    // first byte not yet due.
    while (!q.empty() && q.front().dueUs <= nowUs) {
      OutByte ob = q.front();
      q.pop_front();
      bool deliver;
      if (li == static_cast<int>(Link::Pipe)) {
        deliver = ModeNow() == kUsbPipe;
      } else {
        // A serial byte reaches the host only while its port is open (hostRate_ nonzero) and the
        // byte was sent rate-free (0) or at the host's rate; with usbComPort the device must also
        // be in COM mode.
        deliver = hostRate_ != 0 && (ob.rate == 0 || ob.rate == hostRate_) &&
                  (!cfg_.usbComPort || ModeNow() == kUsbCom);
      }
      // A byte that cannot be delivered is popped anyway and lost, not kept for later.
      if (deliver && !gone_) delivered_[li].push_back(ob.byte);
    }
  }
}

// Ten bit times per byte (start, eight data, stop): 9600 gives 1041 us, 115200 gives 86 us; a rate
// of zero or less means no pacing, and the floor of 1 keeps very high rates from giving zero.
int64_t VirtualScanner::ByteUs(int rate) const {
  if (rate <= 0) return 0;
  return std::max<int64_t>(1, 10'000'000 / rate);
}

void VirtualScanner::RunUntil(int64_t nowUs) {
  for (;;) {
    bool haveIn = !in_.empty() && in_.front().atUs <= nowUs;
    bool haveEv = !events_.empty() && events_.begin()->first <= nowUs;
    if (!haveIn && !haveEv) break;
    // Inputs and timers run in time order; on a tie the timer runs first.
    if (haveEv && (!haveIn || events_.begin()->first <= in_.front().atUs)) {
      auto it = events_.begin();
      int64_t t = it->first;
      uint64_t epoch = it->second.first;
      std::function<void()> fn = std::move(it->second.second);
      events_.erase(it);
      // max keeps device time from running backwards when an old event is taken late.
      curUs_ = std::max(curUs_, t);
      curLink_ = activeLink_;
      // A timer answers on the link that last carried a byte into the device, at the device's line
      // rate or rate-free.
      curRate_ = (activeLink_ == Link::Pipe || cfg_.usbComPort) ? 0 : lineRate_;
      // Timers scheduled before a Restart, Unplug or GoAway raised epoch_ are dropped unrun.
      if (epoch == epoch_ && !gone_) fn();
    } else {
      InByte in = in_.front();
      in_.pop_front();
      curUs_ = std::max(curUs_, in.atUs);
      OnByte(in);
    }
  }
  curUs_ = std::max(curUs_, nowUs);
}

void VirtualScanner::At(int64_t us, std::function<void()> fn) {
  events_.emplace(us, std::make_pair(epoch_, std::move(fn)));
}

void VirtualScanner::AtMs(int ms, std::function<void()> fn) {
  // The delay counts from when the last queued output has left the line: curUs_ 1000, output
  // ending at 5000 and ms 2 give 7000 us.
  At(std::max(curUs_, LineFreeUs()) + std::max(0, ms) * kUsPerMs, std::move(fn));
}

int64_t VirtualScanner::LineFreeUs() const { return std::max(outFreeUs_[0], outFreeUs_[1]); }

void VirtualScanner::Emit(const std::vector<uint8_t>& bytes) {
  if (silent_ || gone_ || bytes.empty()) return;
  int li = static_cast<int>(curLink_);
  bool rateFree = curLink_ == Link::Pipe || cfg_.usbComPort;
  // Without pacing every byte of the answer has the same due time.
  int64_t step = cfg_.pacing ? ByteUs(rateFree ? cfg_.paceBaud : curRate_) : 0;
  // The first byte goes out after replyDelayMs, but never before the previous output on that link
  // has finished.
  int64_t t = std::max(curUs_ + std::max(0, cfg_.replyDelayMs) * kUsPerMs, outFreeUs_[li]);
  for (uint8_t b : bytes) {
    t += step;
    out_[li].push_back({t, b, rateFree ? 0 : curRate_});
  }
  outFreeUs_[li] = t;
}

bool VirtualScanner::FaultMatches(const std::string& fault, const std::string& step,
                                  const std::string& detail) const {
  if (fault.empty()) return false;
  // The fault strings read "step", "all" or "step:detail": "command:qdx" matches any command text
  // starting with it, while "v1data:3" matches only frame 3.
  if (fault == step || fault == "all") return true;
  if (!StartsWith(fault, step + ":")) return false;
  std::string want = fault.substr(step.size() + 1);
  // Commands match by text prefix, frames and packets by their exact index.
  return step == "command" ? StartsWith(detail, want) : detail == want;
}

bool VirtualScanner::Step(const std::string& step, const std::string& detail) {
  if (gone_) return false;
  // "all" is not taken for gone or silent here, while the stray fault does take it; silent_ once
  // set is never cleared in this code.
  if (cfg_.goneAt != "all" && FaultMatches(cfg_.goneAt, step, detail)) {
    GoAway();
    return false;
  }
  if (cfg_.silentAt != "all" && FaultMatches(cfg_.silentAt, step, detail)) silent_ = true;
  return true;
}

bool VirtualScanner::Answer(const std::string& step, const std::string& detail, std::vector<uint8_t> bytes) {
  if (!Step(step, detail)) return false;
  if (FaultMatches(cfg_.strayAt, step, detail)) {
    // Stray bytes go ahead of the answer in the same paced output.
    bytes.insert(bytes.begin(), cfg_.strayBytes.begin(), cfg_.strayBytes.end());
  }
  Emit(bytes);
  return true;
}

// Drops everything in flight, including bytes delivered but not yet polled.
void VirtualScanner::GoAway() {
  gone_ = true;
  state_ = St::Gone;
  ++epoch_;
  events_.clear();
  in_.clear();
  out_[0].clear();
  out_[1].clear();
  delivered_[0].clear();
  delivered_[1].clear();
}

}  // namespace tolvar::sim
