// The station window's entry in the window module: Qt's application and the
// window on this thread, the station's loop on a thread of its own.
#include "app/window/station_window_module.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <thread>

#include "app/window/station_window.h"
#include "platform/interrupt_signals.h"

namespace {

int RunStationWindow(tolvar::StationWindowRun* run) {
  QApplication app(run->argc, run->argv);
  tolvar::StationInterrupts interrupts{0};
  tolvar::StationWindow window(run->firmware, interrupts);
  // Once the station has ended its Ctrl-C watch ends too; Ctrl-C (or
  // SIGTERM) then closes the window that still shows the outcomes.
  QTimer afterEnd;
  afterEnd.setInterval(200);
  QObject::connect(&afterEnd, &QTimer::timeout, &window, [&window] {
    if (tolvar::WaitForInterrupt(0) != 0) window.close();
  });
  int code = 0;
  std::thread station([&] {
    const int ended = run->runStation(window.Display(), interrupts);
    code = ended;
    QMetaObject::invokeMethod(
        &window,
        [&window, &afterEnd, ended] {
          window.Finished(ended);
          afterEnd.start();
        },
        Qt::QueuedConnection);
  });
  window.show();
  // The window closes only once the station has ended, unless Qt itself
  // quits (the session ends): then the runs are stopped.
  app.exec();
  if (!window.Ended()) interrupts = 2;
  station.join();
  return code;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int TolvarRunStation(tolvar::StationWindowRun* run) {
  // Nothing thrown leaves the module.
  try {
    return RunStationWindow(run);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ZRVuzaradUZ: the station window failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "ZRVuzaradUZ: the station window failed\n");
  }
  return 107;
}
