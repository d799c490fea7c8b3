#pragma once
// A scanner whose upgrade was interrupted (stopped, unplugged, failed) sits
// in one of its loaders, which do not answer the application's probe. These
// exchanges find it without harm: each sends only what that loader answers
// in its own protocol anyway, and nothing an application would act on.
#include <string>

namespace tolvar {

enum class LoaderKind {
  None,
  BootRom,      // answers '?' at 9600 with '<' (or with '!' and then '<')
  TextCommand,  // answers command packets ("?OSVer")
  UsbV1,        // refuses a damaged parameter packet with an error code
  ProxyLoader,  // the classic proxy loader (it echoes, or answers frames): waits for data that will not come
};

struct LoaderFound {
  LoaderKind kind = LoaderKind::None;
  int rate = 0;                // the rate it answered at
  std::string os, boot, hard;  // a text-command loader's answers to ?OSVer, ?BootVer, ?HardVer
};

// Looks for a loader on `port`, where no application answered: the boot
// ROM's probe at 9600 first; a boot ROM that then takes commands, or a loader
// that takes them at 9600 or at `fastRate` (after a speed change), is a
// text-command loader, which is sent back to wait for a block ("@NextDown"),
// where an upgrade begins with the probe; last the USB V1 loader, at
// `fastRate`, which answers with one error code (the classic proxy loader,
// once it runs, echoes the bytes or answers them as a frame instead). A boot
// ROM that takes no commands waits for its proxy loader after '<' and drops
// it again when nothing follows.
LoaderFound FindLoader(int port, int fastRate = 115200);

}  // namespace tolvar
