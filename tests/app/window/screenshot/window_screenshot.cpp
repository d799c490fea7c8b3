// Writes PNGs of the main window against the in-process virtual scanner:
// idle after identification, in the middle of a job, refusing a file of
// another product (red file field), and the About box.
//   window_screenshot <folder>
#include <QApplication>
#include <QDir>
#include <QPixmap>

#include <cstdio>
#include <string>

#include "app/window/about_box.h"
#include "window_rig.h"

namespace {

using tolvar::test::WindowRig;

// Waits 50 ms first so pending paint events are handled before the grab. A failed write is
// reported on stderr and returns false. Each written path is printed on stdout.
bool Save(QWidget* widget, const std::string& path) {
  QTest::qWait(50);
  if (!widget->grab().save(QString::fromStdString(path), "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  std::printf("%s\n", path.c_str());
  return true;
}

std::string LogPane(WindowRig& rig) { return rig.window.GetText(tolvar::ControlId::LogPane); }

bool Idle(const std::string& folder) {
  // Each picture builds its own rig, so no state carries from one picture to the next. The package
  // and settings are written before Start, because Start runs the dialog's start-up checks.
  WindowRig rig;
  if (!rig.WriteFirmware()) return false;
  rig.Connect();
  return rig.Start() && Save(rig.window.Dialog(), folder + "/window-idle.png");
}

bool MidJob(const std::string& folder) {
  WindowRig rig;
  if (!rig.WriteFirmware()) return false;
  rig.Connect();
  if (!rig.Start()) return false;
  // The worker is told to park at Probing before Return is pressed. The wait can then see it held
  // there, with "Obtaining" already in the log.
  rig.HoldAt(tolvar::Probing);
  QTest::keyClick(rig.window.Dialog(), Qt::Key_Return);
  if (!QTest::qWaitFor([&] { return rig.held && LogPane(rig).find("Obtaining") != std::string::npos; }, 30000)) {
    return false;
  }
  QTest::qWait(1200);  // a few waiting dots
  // HoldAt clears `held`, so the wait only passes once the worker is parked again: at Sending,
  // after 45% of the block, with the bar showing it.
  rig.HoldAt(tolvar::Sending, 45);
  if (!QTest::qWaitFor([&] { return rig.held && rig.window.Progress(tolvar::ControlId::ProgressBar) >= 45; }, 30000)) {
    return false;
  }
  return Save(rig.window.Dialog(), folder + "/window-job.png");
}

bool WrongFile(const std::string& folder) {
  WindowRig rig;
  // The package names engine "KD5310" while the settings keep the default hardware name. The
  // picture is written only if the file field turned red.
  if (!rig.WriteFirmware("KD5310")) return false;
  rig.Connect();
  return rig.Start() && rig.window.IsRedText(tolvar::ControlId::FileField) &&
         Save(rig.window.Dialog(), folder + "/window-wrong-file.png");
}

bool About(const std::string& folder) {
  // The About box needs no rig or scanner; the window only serves as its parent.
  tolvar::QtWindow window(tolvar::MainDialogTemplate(), false);
  tolvar::CAboutDlg about(window.Dialog());
  about.show();
  return QTest::qWaitForWindowExposed(&about) && Save(&about, folder + "/window-about.png");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_screenshot <folder>\n");
    return 2;
  }
  // Must happen before QApplication is built. A platform the caller set is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const std::string folder = argv[1];
  QDir().mkpath(QString::fromStdString(folder));
  struct {
    const char* name;
    bool (*write)(const std::string&);
  } shots[] = {{"idle", Idle}, {"mid-job", MidJob}, {"wrong file", WrongFile}, {"about", About}};
  int failed = 0;
  // Every picture is tried even after a failure. The exit code is 1 if any failed and 2 on wrong
  // usage.
  for (const auto& shot : shots) {
    if (!shot.write(folder)) {
      std::fprintf(stderr, "the %s picture could not be made\n", shot.name);
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
