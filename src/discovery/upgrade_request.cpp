#include "discovery/upgrade_request.h"

#include <vector>

#include "link/device_channel.h"
#include "platform/clock.h"
#include "protocols/dictate_frame.h"

namespace tolvar {

namespace {

void Drain(DeviceChannel& channel) {
  uint8_t byte;
  while (channel.Read(&byte, 1) > 0) SleepMs(1);
}

}  // namespace

int SendUpgradeRequest(int port, int rate, OpenFailure* why) {
  SleepMs(10);
  DeviceChannel channel;
  if (!channel.Open(port, rate)) {
    if (why) *why = channel.openFailure;
    channel.Close();
    return -1;
  }
  Drain(channel);
  std::vector<uint8_t> upGrade = DictateFrame("~upGrade~");
  channel.WriteBlock(upGrade.data(), static_cast<int>(upGrade.size()));

  uint8_t reply = 0;
  int got = channel.Read(&reply, 1);
  for (int i = 0; i < 4 && got <= 0; ++i) {
    SleepMs(50);
    got = channel.Read(&reply, 1);
  }
  if (got > 0 && reply == kAck) {
    channel.Close();
    return 1;
  }

  Drain(channel);
  std::vector<uint8_t> upDate = DictateFrame("~upDate~");
  channel.WriteBlock(upDate.data(), static_cast<int>(upDate.size()));
  got = channel.Read(&reply, 1);
  for (int sleeps = 0; got <= 0; ++sleeps) {
    if (sleeps == 189) {
      channel.Close();
      return -2;
    }
    SleepMs(1);
    got = channel.Read(&reply, 1);
  }
  channel.Close();
  return reply == kAck ? 0 : -3;
}

}  // namespace tolvar
