#pragma once
// The automation object on the session bus. Started with "Embedding" or
// "Automation", the program owns the bus name ZRVuzaradUZ.Application and
// serves the object /ZRVuzaradUZ/Application with the interface
// ZRVuzaradUZ.IZRVuzaradUZ (no members).
//
// D-Bus counts no references, so holding is defined thus: a bus client that
// calls anything on the object's path (Introspect, Properties, ...) holds the
// object until it leaves the bus. The first holder creates the
// CZRVuzaradUZDlgAutoProxy (which locks the application and links the main
// dialog), and the last one to leave destroys it. All clients of the name
// share the one object. The program ends when its dialog has closed and no
// client holds the object.
#include <memory>

#include "app/automation/registration.h"
#include "dialog/main_dialog.h"

namespace tolvar {

class AutomationServer {
 public:
  ~AutomationServer();  // gives up the name; destroys an object still held
  AutomationServer(const AutomationServer&) = delete;
  AutomationServer& operator=(const AutomationServer&) = delete;

  // The main window that an object made from now on links to; null before
  // that dialog is destroyed.
  void SetMainDialog(CZRVuzaradUZDlg* dialog);
  // Runs Qt's event loop until no client holds the object (at once when none
  // does, or when the bus has gone away).
  void WaitForRelease();

 private:
  class Bus;
  explicit AutomationServer(std::unique_ptr<Bus> bus);
  friend std::unique_ptr<AutomationServer> StartAutomation(const AutomationStart& start);

  std::unique_ptr<Bus> bus_;
};

// With start.serve, takes the bus name and serves the object; needs the
// QCoreApplication (or QApplication) to exist. Null when not asked to, and
// when there is no session bus or another program owns the name: then one
// line goes to standard error and the program goes on without automation.
std::unique_ptr<AutomationServer> StartAutomation(const AutomationStart& start);

}  // namespace tolvar
