#pragma once
// The automation switches of the command line and the program's entries on
// the session bus: a D-Bus service file, so that the bus starts the program
// with "-Embedding" when a client asks for its name, and the interface's
// introspection XML beside it.
#include <string>

namespace tolvar {

inline constexpr char kAutomationBusName[] = "ZRVuzaradUZ.Application";
inline constexpr char kAutomationObjectPath[] = "/ZRVuzaradUZ/Application";
inline constexpr char kAutomationInterface[] = "ZRVuzaradUZ.IZRVuzaradUZ";

enum class RegistrationSwitch { None, Register, Unregister };

struct AutomationSwitches {
  bool embedding = false;   // "Embedding": started by the bus for a client
  bool automation = false;  // "Automation"
  RegistrationSwitch registration = RegistrationSwitch::None;
};

// A switch is a whole argument: "/" or "-" and then "Embedding",
// "Automation", "Register", "Regserver", "Unregister" or "Unregserver", in
// any case ("-regserver", "/EMBEDDING"). Anything else ("-silent",
// "--register", file names) is not a switch here. Of several registration
// switches the last one counts.
AutomationSwitches ParseAutomationSwitches(int argc, const char* const* argv);

// The interface without members, as introspection shows it.
std::string InterfaceXml();

// The files under $XDG_DATA_HOME/dbus-1 (default ~/.local/share/dbus-1):
// services/ZRVuzaradUZ.Application.service, interfaces/ZRVuzaradUZ.IZRVuzaradUZ.xml.
std::string ServiceFilePath();
std::string InterfaceFilePath();

// The service file's text that starts `program` with "-Embedding"; empty
// when the path cannot be written into a service file (not UTF-8).
std::string ServiceFileText(const std::string& program);

// Writes both files for `program`; a file that already holds the right text
// is left alone, so that doing it at every start costs two reads. Each file
// is written to a temporary name and renamed. False, with the reason in
// `problem`, when a file could not be written.
bool RegisterAutomation(const std::string& program, std::string* problem = nullptr);
// Removes both files; true when neither is left.
bool UnregisterAutomation(std::string* problem = nullptr);

struct AutomationStart {
  bool stop = false;   // registration switch handled: start-up ends here
  int exitCode = 0;    // when stopping: 0, or 1 when the files could not be changed
  bool serve = false;  // "Embedding"/"Automation": serve the object on the bus
};

// Start-up's first step, before any window:
// - "Embedding" or "Automation": nothing written; `serve` is set.
// - "Unregister": removes the entries and stops.
// - otherwise writes the entries for this program (/proc/self/exe); with
//   "Register" it stops, else start-up goes on whatever the outcome.
// Only an explicit switch that fails prints a line to standard error.
AutomationStart HandleAutomationSwitches(int argc, const char* const* argv);

}  // namespace tolvar
