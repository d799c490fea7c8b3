#pragma once
// Why a port or the USB data pipe could not be opened, in plain words for
// the operator: the device node, what is wrong with it and what to do.
#include <string>

namespace tolvar {

enum class OpenProblem {
  None,    // opened, or nothing is known
  Denied,  // this user may not open the node
  Busy,    // another program holds it
  Gone,    // the node is missing, or no device is behind it
  Other,
};

struct OpenFailure {
  OpenProblem problem = OpenProblem::None;
  std::string explanation;  // one or more sentences, no line end; may be empty
};

// The failure of opening the serial device `node` with `error` (an errno of
// open, flock or TIOCEXCL, or of setting the line up). A busy node is looked
// up in /proc to name who holds it.
OpenFailure SerialOpenFailure(const std::string& node, int error);
// A COM number that leads to no device node.
OpenFailure NoNodeForPort(int port);

// The data pipe's node on USB (/dev/bus/usb/BBB/DDD) could not be opened or
// claimed (Denied or Busy).
OpenFailure UsbNodeFailure(OpenProblem problem, const std::string& node);
// No scanner in data-pipe mode is on USB.
OpenFailure NoPipeDevice();

}  // namespace tolvar
