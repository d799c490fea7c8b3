#pragma once
// Where an upgrade stands, finer than the upgrader's stage: what the program
// or the boot loader is doing now. The protocols report the phases of a
// block; the worker and the monitor add the ones around the blocks.
namespace tolvar {

enum class UpgradePhase : int {
  UpgradeRequest,    // asking the application to restart into its loader
  WaitingForLoader,  // probing until the boot loader answers
  ProxyLoader,       // sending the proxy loader to the boot ROM
  Erasing,           // the loader erases the flash
  Sending,           // firmware frames
  Programming,       // the loader writes (or checks) what it received
  Configuring,       // the loader's closing commands
  Restarting,        // waiting for the scanner to come back on USB
  ReadingVersion,    // asking the restarted scanner for its version
  DefaultSettings,   // switching it to its default settings
};

// A short lower-case name ("waiting for the loader"), for logs and scripts.
const char* PhaseName(UpgradePhase phase);

}  // namespace tolvar
