#pragma once
// The process's private temporary folder. Extracted firmware blocks live
// there rather than under fixed names in the shared temp folder, where
// another local user could plant links or swap the files.
#include <string>

namespace tolvar {

// A folder of this process (mode 0700, owned by us) under $TMPDIR, else /tmp,
// with a trailing '/'. Created on first use; made anew if it vanished or was
// tampered with. Empty when no such folder can be made.
std::string TempRoot();

// Removes the private folder and everything in it; the next TempRoot() makes
// a new one. Also runs at normal process exit.
void RemoveTempRoot();

}  // namespace tolvar
