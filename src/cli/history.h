#pragma once
// --history [--csv|--json] [--serial S] [--since DATE]: the upgrade record.
#include "cli/command_line.h"
#include "cli/json_lines.h"

namespace tolvar {

// 0, or 108 when the record cannot be read (a record that does not exist
// yet is an empty history).
int RunHistory(const CommandLine& cl, JsonLines* json);

}  // namespace tolvar
