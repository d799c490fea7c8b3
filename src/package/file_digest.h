#pragma once
// A file's SHA-256, for the upgrade record and the program's information.
#include <string>

namespace tolvar {

// The SHA-256 of the file's content as 64 lowercase hex digits; "" when the
// file cannot be read.
std::string Sha256Hex(const std::string& path);

}  // namespace tolvar
