// Plays the program's start-up around the automation entry points, with a
// main dialog on a headless window. The tests start it directly, and the bus
// starts it through the service file it registered. Its dialog stays open
// until the file "close" appears in $AUTOMATION_TEST_FOLDER; it writes what
// it did to the file "log" there, a line each.
#include <sys/stat.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "app/automation/automation_proxy.h"
#include "app/automation/automation_server.h"
#include "app/automation/registration.h"
#include "dialog/main_dialog.h"
#include "window/main_dialog_template.h"
#include "job/upgrade_job.h"
#include "window/headless_window.h"

namespace {

std::string folder;

void Log(const std::string& line) {
  std::ofstream(folder + "/log", std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const char* given = std::getenv("AUTOMATION_TEST_FOLDER");
  folder = given ? given : ".";
  std::string line = "start";
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  Log(line);

  tolvar::AutomationStart start = tolvar::HandleAutomationSwitches(argc, argv);
  if (start.stop) {
    Log("stop " + std::to_string(start.exitCode));
    return start.exitCode;
  }
  QCoreApplication app(argc, argv);
  std::unique_ptr<tolvar::AutomationServer> server = tolvar::StartAutomation(start);
  Log(server ? "serving" : "not serving");

  tolvar::HeadlessWindow window(tolvar::MainDialogTemplate());
  auto dialog = std::make_unique<tolvar::CZRVuzaradUZDlg>(window);
  if (server) server->SetMainDialog(dialog.get());
  QTimer operatorCloses;
  QObject::connect(&operatorCloses, &QTimer::timeout, &app, [&app] {
    struct stat st {};
    if (stat((folder + "/close").c_str(), &st) == 0) app.quit();
  });
  operatorCloses.start(20);
  app.exec();

  if (server) server->SetMainDialog(nullptr);
  Log(dialog->autoProxy ? "dialog closed, linked to the object" : "dialog closed");
  dialog.reset();
  Log(tolvar::AutomationKeepsAlive() ? "held" : "not held");
  if (server) server->WaitForRelease();
  server.reset();
  Log("exit");
  return tolvar::silentExitCode;
}
