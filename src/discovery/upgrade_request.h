#pragma once
// Asks an identified device's application to restart into its boot loader.
#include "link/open_failure.h"

namespace tolvar {

class CkVEXUgd;

// 1 when the device acknowledged "~upGrade~", 0 when it acknowledged
// "~upDate~", -1 when the port cannot be opened (why in `why`, when given)
// or never falls silent, -2 when "~upDate~" got no answer, -3 when it got
// another byte than the acknowledgement, -4 when the operator stopped it. Run
// for a job, it follows `upgrader`'s STOP (userBreak) and silent-run limit.
int SendUpgradeRequest(int port, int rate, const CkVEXUgd* upgrader = nullptr, OpenFailure* why = nullptr);

}  // namespace tolvar
