// The entry of the window module: Qt's application, the main window, the
// chooser and the automation object on the session bus.
#include "app/window/window_module.h"

#include <QApplication>

#include "app/automation/automation_server.h"
#include "app/window/qt_window.h"
#include "chooser/firmware_chooser.h"
#include "window/main_dialog_template.h"

extern "C" __attribute__((visibility("default"))) int TolvarRunMainWindow(tolvar::MainWindowRun* run) {
  QApplication app(run->argc, run->argv);
  app.setQuitOnLastWindowClosed(false);  // the dialog's end ends the program
  tolvar::QtWindow window(tolvar::MainDialogTemplate(), run->silent);
  auto chooser = [&window] {
    return tolvar::ChooseFirmwareFile(window.Dialog(), window.GetText(tolvar::ControlId::FileField));
  };
  // Started for a client (Embedding/Automation): the object on the bus.
  std::unique_ptr<tolvar::AutomationServer> server = tolvar::StartAutomation(run->automation);
  run->runDialog(window, chooser, [&] { window.Run(); }, [&](tolvar::CZRVuzaradUZDlg* dialog) {
    if (server) server->SetMainDialog(dialog);
  });
  // A client that still holds the object keeps the program alive.
  if (server) server->WaitForRelease();
  return 0;
}
