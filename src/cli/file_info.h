#pragma once
// --info FILE: what a firmware file holds, without a scanner.
#include "cli/command_line.h"
#include "cli/json_lines.h"

namespace tolvar {

// 0 for a sound package or a plain image that carries a product's
// signature, 104 otherwise.
int RunInfo(const CommandLine& cl, JsonLines* json);

}  // namespace tolvar
