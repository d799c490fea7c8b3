#pragma once
// Results and stages shared by every upgrade protocol, the worker and the
// monitor.

namespace tolvar {

// 0 or more lets the job go on; a negative value ends it.
enum UpgradeResult : int {
  BlockDone = 1,
  Success = 0,
  UserBreak = -1,
  OpenFileFailed = -10,
  OpenPortFailed = -13,
  TooManyErrors = -200,
  UnexpectedByte = -201,
  Timeout = -202,
  ParamError = -204,
  UnknownError = -300,
};

enum UpgradeStage : int {
  Probing = 0,
  Sending = 1,
  Configuring = 2,
  Finished = 3,
};

}  // namespace tolvar
