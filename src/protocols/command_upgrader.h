#pragma once
// The upgrader for boot loaders driven by text commands in command packets.
#include <string>

#include "protocols/upgrader.h"

namespace tolvar {

class CkVEXZR3Ugd : public CkVEXUgd {
 public:
  CkVEXZR3Ugd();

  int RunCommandUpgrade() override;
  void SetFileType(std::string text) override;

  int ChangeBaudRate();
  int MatchSystemInfo();
  int TransferBlock();
  // `frame` holds frameSize data bytes and room for five more.
  int SendFirmwareFrame(uint8_t* frame);
  int AwaitSystemConfig();

  // The largest frame: 8180 data bytes, the start byte and the CRC.
  static constexpr int kMaxFrameSize = 8180;

 private:
  bool BreakRequested();
  // A parameter command whose reply must begin with "0".
  bool SetParameter(const std::string& command);
};

}  // namespace tolvar
