#pragma once
// The main window as the program logic sees it: controls by id, the UI
// thread's queue and the monitor timer. The headless window keeps the same
// state in memory; a window on a display implements the same calls.
#include <functional>
#include <string>

namespace tolvar {

// Controls of the main dialog.
enum ControlId : int {
  kExitButton = 2,
  kBrowseButton = 1001,
  kFlashButton = 1003,
  kDeviceInfo = 1025,
  kFileLabel = 1022,
  kPortList = 1034,
  kProductList = 1035,
  kFileField = 1042,
  kProgressBar = 1047,
  kDeviceInfoLabel = 1053,
  kProductLabel = 1054,
  kLogPane = 1055,
  kBulkToSerial = 1058,
  kApplicationRadio = 1059,
  kKernelRadio = 1060,
  kPortLabel = 1061,
};

// What the window reports to the program logic; called on the UI thread.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // A button click or a list selection change of control `id`.
  virtual void OnCommand(int id) = 0;
  virtual void OnTimer(int timerId) = 0;
  // The operator asks to close the window (its close box, Escape); true
  // lets it close. Not called when the program itself closes it (Close).
  virtual bool OnCloseRequest() = 0;
};

// Every call may come from any thread: an implementation applies the calls
// of one thread in order, on or for its UI thread.
class Window {
 public:
  virtual ~Window() = default;

  virtual void SetText(int id, const std::string& text) = 0;
  virtual std::string GetText(int id) = 0;
  virtual int TextLength(int id) = 0;
  // Adds text at the end, puts the caret after it, scrolls it into view and
  // gives the control the focus.
  virtual void AppendText(int id, const std::string& text) = 0;

  virtual void Enable(int id, bool enable) = 0;
  virtual bool IsEnabled(int id) = 0;
  virtual void Show(int id, bool show) = 0;
  virtual bool IsVisible(int id) = 0;
  virtual void SetChecked(int id, bool checked) = 0;
  virtual bool IsChecked(int id) = 0;
  // Red text (the file field while the file does not suit the device).
  virtual void SetRedText(int id, bool red) = 0;
  virtual bool IsRedText(int id) = 0;

  virtual void AddListEntry(int id, const std::string& text) = 0;
  virtual int ListCount(int id) = 0;
  virtual std::string ListEntry(int id, int index) = 0;
  virtual void SelectListEntry(int id, int index) = 0;
  virtual int ListSelection(int id) = 0;  // -1 when nothing is selected

  virtual void SetProgress(int id, int position) = 0;
  virtual int Progress(int id) = 0;

  virtual void SetCaption(const std::string& text) = 0;
  // A message box with an OK button.
  virtual void MessageBox(const std::string& text) = 0;
  // A question with Yes and No buttons, asked on the UI thread; true for Yes.
  virtual bool Ask(const std::string& question) = 0;
  // Asks the window to close (ends the dialog); returns at once.
  virtual void Close() = 0;

  virtual void PostToUi(std::function<void()> task) = 0;
  virtual void StartTimer(int timerId, int periodMs) = 0;
  virtual void StopTimer(int timerId) = 0;

  virtual void SetEvents(WindowEvents* events) = 0;
};

}  // namespace tolvar
