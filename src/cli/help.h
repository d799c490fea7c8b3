#pragma once
// --help: usage, every switch and the exit codes.
#include <cstdio>

namespace tolvar {

void PrintHelp(std::FILE* out);

}  // namespace tolvar
