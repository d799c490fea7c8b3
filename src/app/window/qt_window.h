#pragma once
// The main window on a display: a dialog template's controls as Qt widgets.
// The controls' state lives in a headless window, which any thread may read
// or change without waiting for the UI thread. Every change then has the
// control's widget show the control's current state, on the UI thread: at
// once when made there, otherwise through the UI thread's queue, in order
// with the tasks and message boxes queued from the same thread.
#include <QDialog>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/window/widget_builder.h"
#include "window/dialog_template.h"
#include "window/headless_window.h"
#include "window/window.h"

class QEventLoop;
class QTimer;

namespace tolvar {

class QtWindow final : public Window {
 public:
  // Builds the widgets; the calling thread (the one that owns the
  // QApplication) becomes the UI thread. In a silent run message boxes go to
  // standard error and questions are answered Yes, so nothing waits.
  QtWindow(const DialogTemplate& dialog, bool silent);
  ~QtWindow() override;
  QtWindow(const QtWindow&) = delete;
  QtWindow& operator=(const QtWindow&) = delete;

  void SetText(ControlId id, const std::string& text) override;
  std::string GetText(ControlId id) override;
  int TextLength(ControlId id) override;
  void AppendText(ControlId id, const std::string& text) override;
  void Enable(ControlId id, bool enable) override;
  bool IsEnabled(ControlId id) override;
  void Show(ControlId id, bool show) override;
  bool IsVisible(ControlId id) override;
  void SetChecked(ControlId id, bool checked) override;
  bool IsChecked(ControlId id) override;
  void SetRedText(ControlId id, bool red) override;
  bool IsRedText(ControlId id) override;
  void AddListEntry(ControlId id, const std::string& text) override;
  void ClearList(ControlId id) override;
  int ListCount(ControlId id) override;
  std::string ListEntry(ControlId id, int index) override;
  void SelectListEntry(ControlId id, int index) override;
  int ListSelection(ControlId id) override;
  void SetProgress(ControlId id, int position) override;
  int Progress(ControlId id) override;
  void SetCaption(const std::string& text) override;
  void MessageBox(const std::string& text) override;
  void MessageBox(const std::string& text, const std::string& advice) override;
  void SetBusy(bool busy) override;
  bool IsBusy() override;
  bool Ask(const std::string& question) override;
  void Close() override;
  void PostToUi(std::function<void()> task) override;
  void StartTimer(int timerId, int periodMs) override;
  void StopTimer(int timerId) override;
  void SetEvents(WindowEvents* events) override;

  // Shows the window and runs the UI thread's loop until it is closed.
  void Run();
  // The dialog (owner of the chooser and of message boxes).
  QDialog* Dialog() const;
  // The widget of control `id` (its object name is the id).
  QWidget* Control(ControlId id) const;
  bool IsClosed() { return model_.IsClosed(); }
  bool TimerRunning(int timerId);
  // The About box, modal (F1 and the window's context menu open it).
  void ShowAbout();

 private:
  class DialogWidget;
  // What a control's widget shows now (UI thread only).
  struct Shown {
    std::string text;
    bool enabled = true, visible = true, checked = false, red = false;
    std::vector<std::string> entries;
    int selection = -1;
    int progress = 0;
  };

  bool OnUiThread() const;
  // Runs `task` on the UI thread: at once when called there, else queued.
  void OnUi(std::function<void()> task);
  void Changed(ControlId id);
  void Refresh(ControlId id);
  void RefreshAll();
  void ShowText(ControlId id, BuiltControl& w, Shown& s, const std::string& text);
  void OperatorClick(ControlId id);
  void OperatorChoose(ControlId id, int index);
  void OperatorClose();
  void ApplyClose();
  void SyncTimer(int timerId);
  void FireTimer(int timerId);
  void ShowMessage(const std::string& text, const std::string& advice);
  void Trace(int id, const char* what, const std::string& value);

  const bool silent_;
  HeadlessWindow model_;
  std::atomic<WindowEvents*> events_{nullptr};
  DialogWidget* dialog_ = nullptr;
  std::map<ControlId, BuiltControl> widgets_;
  std::map<ControlId, Shown> shown_;
  std::optional<ControlId> focusRequest_;  // a control that takes the focus at its next refresh
  QEventLoop* loop_ = nullptr;
  bool closing_ = false;
  bool busyShown_ = false;  // UI thread only

  std::mutex timerMutex_;
  std::map<int, int> timerPeriods_;  // timers that should run, by id
  std::map<int, QTimer*> timers_;    // UI thread only
  std::set<int> firing_;             // timers whose handler runs now

  std::FILE* trace_ = nullptr;  // TOLVAR_WINDOW_TRACE
};

}  // namespace tolvar
