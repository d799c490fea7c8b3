#pragma once
// Asks an identified device's application to restart into its boot loader.
#include "link/open_failure.h"

namespace tolvar {

// 1 when the device acknowledged "~upGrade~", 0 when it acknowledged
// "~upDate~", -1 when the port cannot be opened (why in `why`, when given),
// -2 when "~upDate~" got no answer, -3 when it got another byte than the
// acknowledgement.
int SendUpgradeRequest(int port, int rate, OpenFailure* why = nullptr);

}  // namespace tolvar
