#include "discovery/upgrade_request.h"

#include <vector>

#include "link/device_channel.h"
#include "platform/clock.h"
#include "protocols/dictate_frame.h"
#include "protocols/upgrader.h"

namespace tolvar {

namespace {

constexpr int kStopped = -4;

// Waits and pauses, in ms.
constexpr int kPauseBeforeOpenMs = 10;
constexpr int kUpGradeAnswerPolls = 4;    // after the first look, "~upGrade~" gets 4 more...
constexpr int kUpGradeAnswerPollMs = 50;  // ...this far apart
constexpr int kUpDateAnswerPolls = 189;   // "~upDate~" gets this many 1 ms polls

class Request {
 public:
  explicit Request(const CkVEXUgd* upgrader) : upgrader_(upgrader) {}

  // Sleeps; false when the operator has stopped the job.
  bool Sleep(int ms) {
    SleepMs(ms);
    return upgrader_ == nullptr || !upgrader_->userBreak.load();
  }

  // Drops what is waiting: 0, kStopped, or -1 for a port that is still
  // sending when a silent run's limit has passed.
  int Drain(DeviceChannel& channel) {
    const int64_t start = NowMs();
    uint8_t byte;
    while (channel.Read(&byte, 1) > 0) {
      if (!Sleep(1)) return kStopped;
      if (upgrader_ != nullptr && upgrader_->SilentLimitPassed(start)) return -1;
    }
    return 0;
  }

 private:
  const CkVEXUgd* upgrader_;
};

}  // namespace

int SendUpgradeRequest(int port, int rate, const CkVEXUgd* upgrader, OpenFailure* why) {
  Request request(upgrader);
  if (!request.Sleep(kPauseBeforeOpenMs)) return kStopped;
  DeviceChannel channel;
  if (!channel.Open(port, rate)) {
    if (why) *why = channel.openFailure;
    channel.Close();
    return -1;
  }
  auto end = [&channel](int result) {
    channel.Close();
    return result;
  };
  if (int r = request.Drain(channel)) return end(r);
  std::vector<uint8_t> upGrade = DictateFrame("~upGrade~");
  channel.WriteBlock(upGrade.data(), static_cast<int>(upGrade.size()));

  uint8_t reply = 0;
  int got = channel.Read(&reply, 1);
  for (int i = 0; i < kUpGradeAnswerPolls && got <= 0; ++i) {
    if (!request.Sleep(kUpGradeAnswerPollMs)) return end(kStopped);
    got = channel.Read(&reply, 1);
  }
  if (got > 0 && reply == kAck) return end(1);

  if (int r = request.Drain(channel)) return end(r);
  std::vector<uint8_t> upDate = DictateFrame("~upDate~");
  channel.WriteBlock(upDate.data(), static_cast<int>(upDate.size()));
  got = channel.Read(&reply, 1);
  for (int sleeps = 0; got <= 0; ++sleeps) {
    if (sleeps == kUpDateAnswerPolls) return end(-2);
    if (!request.Sleep(1)) return end(kStopped);
    got = channel.Read(&reply, 1);
  }
  return end(reply == kAck ? 0 : -3);
}

}  // namespace tolvar
