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
#include "window/window.h"

namespace tolvar {

class HeadlessWindow final : public Window {
 public:
  // Starts with the controls of `dialog`; a control it does not list comes
  // into being, empty, enabled and visible, when first used.
  explicit HeadlessWindow(const DialogTemplate& dialog = {});

  void SetText(int id, const std::string& text) override;
  std::string GetText(int id) override;
  int TextLength(int id) override;
  void AppendText(int id, const std::string& text) override;
  void Enable(int id, bool enable) override;
  bool IsEnabled(int id) override;
  void Show(int id, bool show) override;
  bool IsVisible(int id) override;
  void SetChecked(int id, bool checked) override;
  bool IsChecked(int id) override;
  void SetRedText(int id, bool red) override;
  bool IsRedText(int id) override;
  void AddListEntry(int id, const std::string& text) override;
  int ListCount(int id) override;
  std::string ListEntry(int id, int index) override;
  void SelectListEntry(int id, int index) override;
  int ListSelection(int id) override;
  void SetProgress(int id, int position) override;
  int Progress(int id) override;
  void SetCaption(const std::string& text) override;
  void MessageBox(const std::string& text) override;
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
  void Click(int id);
  void Choose(int id, int index);
  // Simulates the close box: closes when the program logic agrees.
  bool RequestClose();
  void SetAnswer(bool yes);

  std::string Caption();
  bool IsClosed();
  bool TimerRunning(int timerId);
  std::vector<std::string> Messages();   // message boxes shown so far
  std::vector<std::string> Questions();  // questions asked so far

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
  Control& At(int id);  // mutex held
  void Check(int id, bool checked);  // mutex held

  std::mutex mutex_;
  std::map<int, Control> controls_;
  std::deque<std::function<void()>> tasks_;
  std::map<int, Timer> timers_;
  std::vector<std::string> messages_;
  std::vector<std::string> questions_;
  bool answer_ = true;
  std::string caption_;
  WindowEvents* events_ = nullptr;
  bool closed_ = false;
};

}  // namespace tolvar
