#pragma once
// The main window as the program logic sees it: controls by id, the UI
// thread's queue and the monitor timer. The headless window keeps the same
// state in memory; a window on a display implements the same calls.
#include <functional>
#include <string>

namespace tolvar {

// Controls of the main dialog (dialog 102), by their resource ids.
enum class ControlId : int {
  Exit = 2,
  Browse = 1001,
  Flash = 1003,
  FileLabel = 1022,
  DeviceInfo = 1025,
  PortList = 1034,
  ProductList = 1035,
  FileField = 1042,
  ProgressBar = 1047,
  DeviceInfoLabel = 1053,
  ProductLabel = 1054,
  LogPane = 1055,
  BulkToSerial = 1058,
  ApplicationRadio = 1059,
  KernelRadio = 1060,
  PortLabel = 1061,
};

constexpr int ToInt(ControlId id) { return static_cast<int>(id); }

// What the window reports to the program logic; called on the UI thread.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // A button click or a list selection change of control `id`.
  virtual void OnCommand(ControlId id) = 0;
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

  virtual void SetText(ControlId id, const std::string& text) = 0;
  virtual std::string GetText(ControlId id) = 0;
  virtual int TextLength(ControlId id) = 0;
  // Adds text at the end, puts the caret after it, scrolls it into view and
  // gives the control the focus.
  virtual void AppendText(ControlId id, const std::string& text) = 0;

  virtual void Enable(ControlId id, bool enable) = 0;
  virtual bool IsEnabled(ControlId id) = 0;
  virtual void Show(ControlId id, bool show) = 0;
  virtual bool IsVisible(ControlId id) = 0;
  virtual void SetChecked(ControlId id, bool checked) = 0;
  virtual bool IsChecked(ControlId id) = 0;
  // Red text (the file field while the file does not suit the device).
  virtual void SetRedText(ControlId id, bool red) = 0;
  virtual bool IsRedText(ControlId id) = 0;

  virtual void AddListEntry(ControlId id, const std::string& text) = 0;
  virtual void ClearList(ControlId id) = 0;
  virtual int ListCount(ControlId id) = 0;
  virtual std::string ListEntry(ControlId id, int index) = 0;
  virtual void SelectListEntry(ControlId id, int index) = 0;
  virtual int ListSelection(ControlId id) = 0;  // -1 when nothing is selected

  virtual void SetProgress(ControlId id, int position) = 0;
  virtual int Progress(ControlId id) = 0;

  virtual void SetCaption(const std::string& text) = 0;
  // A message box with an OK button.
  virtual void MessageBox(const std::string& text) = 0;
  // The same with plain words under the text: what happened and what to do.
  virtual void MessageBox(const std::string& text, const std::string& advice) = 0;
  // The window shows that the program is busy (while the scanner writes its
  // flash, which nothing may interrupt).
  virtual void SetBusy(bool busy) = 0;
  virtual bool IsBusy() = 0;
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
