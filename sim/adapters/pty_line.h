#pragma once
// Line settings of a pseudo-terminal through termios2, kept in one file since
// <asm/termbits.h> clashes with <termios.h>.

namespace tolvar::sim {

// The output rate the slave side was set to, read on either side of the pair
// (the master reports its slave's settings). -1 on error.
int PtyLineRate(int fd);

// Raw 8N1 at `rate`, no echo, receiver on: the state a slave starts in.
bool PtyMakeRaw(int fd, int rate);

}  // namespace tolvar::sim
