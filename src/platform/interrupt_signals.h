#pragma once
// Ctrl-C (SIGINT) and SIGTERM taken as requests rather than as an end: held
// from every thread, and read where the program wants them.

namespace tolvar {

// Holds the two signals from every thread the program starts from now on;
// call it before the first thread.
void HoldInterruptSignals();
// Waits up to `timeoutMs` for a held signal: its number, or 0.
int WaitForInterrupt(int timeoutMs);
// The operator insists: `sig`'s own action (the end of the program), now.
[[noreturn]] void EndByInterrupt(int sig);

}  // namespace tolvar
