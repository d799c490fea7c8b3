/*
 * Turns a failed open of the scanner's serial port or USB pipe into an OpenFailure: a problem
 * class and a sentence telling the user why and what to do. SerialOpenFailure maps errno values to
 * Denied, Busy, Gone or Other. Busy texts name the processes that FindPortHolders reports holding
 * the node, and give extra advice when one holder is ModemManager. An empty holder list means
 * different things for root and for other users, so the advice depends on the effective user id.
 */
#include "link/open_failure.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/port_holders.h"

namespace tolvar {

namespace {

// The udev rule file named in the permission advice for both serial and USB nodes.
constexpr const char* kUdevRule = "70-tolvar-scanner.rules";

// Matches the exact process name only.
bool IsModemManager(const PortHolder& h) { return h.name == "ModemManager"; }

// "ModemManager (pid 812), ZRVuzaradUZ (pid 4711, another copy of this program)"
std::string HolderList(const std::vector<PortHolder>& holders) {
  // Holders are joined with ", ", and an unnamed one reads "a program": one holder named x with
  // pid 7 gives "x (pid 7)".
  std::string list;
  for (const PortHolder& h : holders) {
    if (!list.empty()) list += ", ";
    list += (h.name.empty() ? std::string("a program") : h.name) + " (pid " + std::to_string(h.pid);
    if (h.sameProgram) list += ", another copy of this program";
    list += ")";
  }
  return list;
}

std::string BusyText(const std::string& node, const std::string& what) {
  std::vector<PortHolder> holders = FindPortHolders(node);
  bool modemManager = false;
  for (const PortHolder& h : holders) modemManager = modemManager || IsModemManager(h);
  std::string text = node + what + " is busy: another program holds it";
  // For root an empty list means no process has the node open; for anyone else the holder may just
  // be hidden.
  if (holders.empty()) {
    // Root sees every process: then no process has it open (a driver may).
    text += geteuid() == 0 ? " (no process has it open; a kernel driver may hold it)"
                           : " (which one cannot be seen as this user; \"sudo fuser -v " + node + "\" names it)";
    return text + ". Close the program that uses it and try again; ModemManager is the usual one (sudo "
                  "systemctl stop ModemManager).";
  }
  // The holder list ends the first sentence; the advice that follows depends on whether a modem
  // manager holder was seen.
  text += ": " + HolderList(holders) + ".";
  if (modemManager) {
    return text +
           " ModemManager tries every new serial port: stop it for the upgrade (sudo systemctl stop "
           "ModemManager), or install the tolvar-scanner package, whose udev rule tells it to leave the "
           "scanner alone, and re-plug the scanner.";
  }
  return text + " Close it and try again.";
}

}  // namespace

OpenFailure SerialOpenFailure(const std::string& node, int error) {
  switch (error) {
    // Both permission errors get the same advice.
    case EACCES:
    case EPERM:
      return {OpenProblem::Denied,
              "Permission denied on " + node + ": this user may not open the port. Install the tolvar-scanner "
              "package (its udev rule " + kUdevRule + " lets the user at the seat open the scanner's port) and "
              "re-plug the scanner, or add the user to the dialout group (sudo usermod -aG dialout $USER) "
              "and log in again."};
    case EBUSY:
    // A would-block result is reported as busy, like EBUSY.
    case EWOULDBLOCK:
      return {OpenProblem::Busy, BusyText(node, "")};
    case ENOENT:
    // All four errors mean no device is behind the node.
    case ENODEV:
    case ENXIO:
    case EIO:
      return {OpenProblem::Gone,
              node + " is gone: there is no device behind it (the scanner was unplugged, or the port does "
              "not exist). Plug the scanner in and choose its port again."};
    default:
      // Any other errno is passed on with the system's own error text.
      return {OpenProblem::Other, "Cannot open " + node + " as a serial port: " + std::strerror(error) + "."};
  }
}

OpenFailure NoNodeForPort(int port) {
  // The port number is shown with a COM prefix: port 3 reads "COM3".
  return {OpenProblem::Gone, "COM" + std::to_string(port) +
                                 " leads to no device node (the scanner is unplugged, or the port is not "
                                 "there). Plug the scanner in and choose its port again."};
}

OpenFailure UsbNodeFailure(OpenProblem problem, const std::string& node) {
  // Busy gets the holder list; any other problem passed in is reported as Denied.
  if (problem == OpenProblem::Busy) return {OpenProblem::Busy, BusyText(node, " (the scanner's USB data pipe)")};
  return {OpenProblem::Denied,
          "Permission denied on " + node + " (the scanner's USB data pipe): this user may not open it. "
          "Install the tolvar-scanner package (its udev rule " + kUdevRule + " lets the user at the seat "
          "open the scanner's USB device) and re-plug the scanner; the dialout group does not cover USB "
          "devices."};
}

OpenFailure NoPipeDevice() {
  // Always Gone: no scanner in data-pipe mode was found on USB.
  return {OpenProblem::Gone,
          "No scanner in USB data-pipe mode (5a7e:4e12) is on USB: it is unplugged or in another USB mode. "
          "Plug it in, or choose its COM port."};
}

}  // namespace tolvar
