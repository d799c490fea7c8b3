#pragma once
// The main window without a display: the controls' state in memory, a task
// queue and timers run by Run() on the thread that calls it. Tests read the
// control state; silent runs without a display use it as their window.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "window/dialog_template.h"
#include "window/main_dialog_template.h"
#include "window/window.h"

namespace tolvar {

class HeadlessWindow final : public Window {
 public:
  // Starts with the controls of `dialog`. A control it does not list is
  // refused: a change to it is dropped and named on standard error, a
  // question about it gets an empty answer.
  explicit HeadlessWindow(const DialogTemplate& dialog = MainDialogTemplate());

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
  // Nobody can answer here: the question goes to standard error and the
  // preset answer (Yes unless SetAnswer says otherwise) is taken.
  bool Ask(const std::string& question) override;
  void Close() override;
  void PostToUi(std::function<void()> task) override;
  void StartTimer(int timerId, int periodMs) override;
  void StopTimer(int timerId) override;
  void SetEvents(WindowEvents* events) override;

  // Runs queued tasks and due timers on the calling thread (the UI thread)
  // until Close() is called. Time comes from the process clock.
  void Run();
  // Runs the tasks queued so far and the timers that are due; returns false
  // once the window is closed. For tests that drive the UI thread by hand.
  bool RunOnce();
  // Simulates a click or a selection change, as the operator would.
  void Click(ControlId id);
  void Choose(ControlId id, int index);
  // Simulates the close box: closes when the program logic agrees.
  bool RequestClose();
  void SetAnswer(bool yes);

  std::string Caption();
  bool IsClosed();
  bool TimerRunning(int timerId);
  std::vector<std::string> Messages();   // message boxes shown so far
  std::vector<std::string> Advice();     // the plain words under each of them ("" for none)
  std::vector<std::string> Questions();  // questions asked so far
  std::vector<int> Refused();            // ids it does not hold that were used

 private:
  struct Control {
    ControlKind kind = ControlKind::Label;
    int group = 0;
    std::string text;
    bool enabled = true;
    bool visible = true;
    bool checked = false;
    bool red = false;
    std::vector<std::string> entries;
    int selection = -1;
    int progress = 0;
  };
  struct Timer {
    int periodMs;
    int64_t nextMs;
  };
  // The control, or null (and the id noted as refused). Mutex held.
  Control* At(ControlId id);
  void Check(ControlId id, bool checked);  // mutex held

  std::mutex mutex_;
  std::map<ControlId, Control> controls_;
  std::vector<int> refused_;
  std::deque<std::function<void()>> tasks_;
  std::map<int, Timer> timers_;
  std::vector<std::string> messages_;
  std::vector<std::string> advice_;
  bool busy_ = false;
  std::vector<std::string> questions_;
  bool answer_ = true;
  std::string caption_;
  WindowEvents* events_ = nullptr;
  bool closed_ = false;
};

}  // namespace tolvar
