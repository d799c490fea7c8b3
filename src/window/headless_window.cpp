/*
 * Holds a dialog's controls in memory so program logic can run and be tested without a display. It
 * mimics window behaviour: radio groups, checkbox toggling, clicks ignored on disabled or hidden
 * controls, and progress clamped to 0–100. Every public method takes `mutex_`. `At` and `Check`
 * expect it held already. Callbacks into `WindowEvents` and the queued tasks always run after the
 * lock is released, so they can call back into the window. `Run`/`RunOnce` act as the UI thread:
 * they drain tasks posted from any thread and fire due timers.
 */
#include "window/headless_window.h"

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"

namespace tolvar {

// Controls without an id are skipped and stay unaddressable. Every control starts enabled and
// unchecked, whatever its template says, and `multiLine`, `readOnly` and `accessibleName` are not
// carried over.
HeadlessWindow::HeadlessWindow(const DialogTemplate& dialog) {
  for (const ControlTemplate& ctrl : dialog.controls) {
    if (!ctrl.id) continue;
    Control& c = controls_[*ctrl.id];
    c.kind = ctrl.kind;
    c.group = ctrl.group;
    c.text = ctrl.text;
    c.visible = ctrl.visible;
    c.entries = ctrl.entries;
  }
}

// An unknown id is reported on standard error only the first time it is used. It is kept in
// `refused_` for `Refused()` to return.
HeadlessWindow::Control* HeadlessWindow::At(ControlId id) {
  auto it = controls_.find(id);
  if (it != controls_.end()) return &it->second;
  // A program error, never the operator's: say so once and go on.
  if (std::find(refused_.begin(), refused_.end(), ToInt(id)) == refused_.end()) {
    refused_.push_back(ToInt(id));
    std::fprintf(stderr, "window: no control %d in this dialog; ignored\n", ToInt(id));
  }
  return nullptr;
}

std::vector<int> HeadlessWindow::Refused() {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

void HeadlessWindow::SetText(ControlId id, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Control* c = At(id)) c->text = text;
}

std::string HeadlessWindow::GetText(ControlId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Control* c = At(id);
  return c ? c->text : std::string();
}

int HeadlessWindow::TextLength(ControlId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Control* c = At(id);
  return c ? static_cast<int>(c->text.size()) : 0;
}

void HeadlessWindow::AppendText(ControlId id, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Control* c = At(id)) c->text += text;
}

void HeadlessWindow::Enable(ControlId id, bool enable) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Control* c = At(id)) c->enabled = enable;
}

bool HeadlessWindow::IsEnabled(ControlId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Control* c = At(id);
  return c && c->enabled;
}

void HeadlessWindow::Show(ControlId id, bool show) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Control* c = At(id)) c->visible = show;
}

bool HeadlessWindow::IsVisible(ControlId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Control* c = At(id);
  return c && c->visible;
}

// Takes no lock itself because `Click` calls it with `mutex_` already held. Checking a radio
// button clears every other radio button with the same group number. Clearing one touches nothing
// else.
void HeadlessWindow::Check(ControlId id, bool checked) {
  Control* c = At(id);
  if (!c) return;
  c->checked = checked;
  if (!checked || c->kind != ControlKind::RadioButton) return;
  for (auto& [otherId, other] : controls_) {
    if (otherId != id && other.kind == ControlKind::RadioButton && other.group == c->group) other.checked = false;
  }
}

void HeadlessWindow::SetChecked(ControlId id, bool checked) {
  std::lock_guard<std::mutex> lock(mutex_);
  Check(id, checked);
}

bool HeadlessWindow::IsChecked(ControlId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Control* c = At(id);
  return c && c->checked;
}

void HeadlessWindow::SetRedText(ControlId id, bool red) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Control* c = At(id)) c->red = red;
}

bool HeadlessWindow::IsRedText(ControlId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Control* c = At(id);
  return c && c->red;
}

void HeadlessWindow::AddListEntry(ControlId id, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Control* c = At(id)) c->entries.push_back(text);
}

void HeadlessWindow::ClearList(ControlId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Control* c = At(id)) {
    c->entries.clear();
    c->selection = -1;
  }
}

int HeadlessWindow::ListCount(ControlId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Control* c = At(id);
  return c ? static_cast<int>(c->entries.size()) : 0;
}

std::string HeadlessWindow::ListEntry(ControlId id, int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  Control* c = At(id);
  if (!c || index < 0 || index >= static_cast<int>(c->entries.size())) return {};
  return c->entries[static_cast<size_t>(index)];
}

void HeadlessWindow::SelectListEntry(ControlId id, int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  Control* c = At(id);
  if (!c) return;
  // An index outside the list clears the selection to -1 rather than keeping the old one.
  c->selection = (index >= 0 && index < static_cast<int>(c->entries.size())) ? index : -1;
}

int HeadlessWindow::ListSelection(ControlId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Control* c = At(id);
  return c ? c->selection : -1;
}

void HeadlessWindow::SetProgress(ControlId id, int position) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clamps the value to 0–100, so 150 is stored as 100 and -5 as 0.
  if (Control* c = At(id)) c->progress = position < 0 ? 0 : (position > 100 ? 100 : position);
}

int HeadlessWindow::Progress(ControlId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Control* c = At(id);
  return c ? c->progress : 0;
}

void HeadlessWindow::SetCaption(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  caption_ = text;
}

std::string HeadlessWindow::Caption() {
  std::lock_guard<std::mutex> lock(mutex_);
  return caption_;
}

void HeadlessWindow::MessageBox(const std::string& text) { MessageBox(text, ""); }

// Both lists grow together, with "" as the advice when there is none, so `Messages()[i]` and
// `Advice()[i]` belong to the same box. The text is printed after the lock is released.
void HeadlessWindow::MessageBox(const std::string& text, const std::string& advice) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(text);
    advice_.push_back(advice);
  }
  // Nobody can press OK here: show it and go on.
  std::fprintf(stderr, "%s\n", text.c_str());
  if (!advice.empty()) std::fprintf(stderr, "%s\n", advice.c_str());
}

std::vector<std::string> HeadlessWindow::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<std::string> HeadlessWindow::Advice() {
  std::lock_guard<std::mutex> lock(mutex_);
  return advice_;
}

void HeadlessWindow::SetBusy(bool busy) {
  std::lock_guard<std::mutex> lock(mutex_);
  busy_ = busy;
}

bool HeadlessWindow::IsBusy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

// The preset answer is read under the lock and then printed beside the question, so the log shows
// what was assumed.
bool HeadlessWindow::Ask(const std::string& question) {
  bool yes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    questions_.push_back(question);
    yes = answer_;
  }
  std::fprintf(stderr, "%s %s\n", question.c_str(), yes ? "Yes" : "No");
  return yes;
}

void HeadlessWindow::SetAnswer(bool yes) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = yes;
}

std::vector<std::string> HeadlessWindow::Questions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return questions_;
}

void HeadlessWindow::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
}

bool HeadlessWindow::IsClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void HeadlessWindow::PostToUi(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
}

void HeadlessWindow::StartTimer(int timerId, int periodMs) {
  // The clock is read before the lock is taken. The first tick is due one full period after
  // starting.
  int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(mutex_);
  timers_[timerId] = Timer{periodMs, now + periodMs};
}

void HeadlessWindow::StopTimer(int timerId) {
  std::lock_guard<std::mutex> lock(mutex_);
  timers_.erase(timerId);
}

bool HeadlessWindow::TimerRunning(int timerId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return timers_.count(timerId) != 0;
}

void HeadlessWindow::SetEvents(WindowEvents* events) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_ = events;
}

// Checkbox and radio state change before `OnCommand` runs, so the handler already sees the new
// state. The handler is called outside the lock because `std::mutex` is not recursive and the
// handler may call window methods.
void HeadlessWindow::Click(ControlId id) {
  WindowEvents* events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Control* c = At(id);
    if (!c || !c->enabled || !c->visible) return;  // a disabled or hidden control takes no click
    if (c->kind == ControlKind::CheckBox) c->checked = !c->checked;
    if (c->kind == ControlKind::RadioButton) Check(id, true);
    events = events_;
  }
  if (events) events->OnCommand(id);
}

// `OnCommand` is sent even when the index is out of range, in which case the selection is already
// -1.
void HeadlessWindow::Choose(ControlId id, int index) {
  SelectListEntry(id, index);
  WindowEvents* events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events = events_;
  }
  if (events) events->OnCommand(id);
}

bool HeadlessWindow::RequestClose() {
  WindowEvents* events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events = events_;
  }
  // A handler returning false from `OnCloseRequest` keeps the window open. With no handler set,
  // the window always closes.
  if (events && !events->OnCloseRequest()) return false;
  Close();
  return true;
}

bool HeadlessWindow::RunOnce() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The queue is swapped out, so tasks that post further tasks run on the next pass rather than
    // this one, and no task runs under the lock.
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();

  // Fire each timer at most once per pass, like a window timer that
  // coalesces missed ticks.
  int64_t now = NowMs();
  std::vector<int> due;
  WindowEvents* events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events = events_;
    for (auto& [id, timer] : timers_) {
      // A timer due at 1000 ms with a 100 ms period, checked at 1350 ms, fires once and is next
      // due at 1450. The missed ticks are dropped.
      if (now >= timer.nextMs) {
        due.push_back(id);
        timer.nextMs = now + timer.periodMs;
      }
    }
  }
  for (int id : due) {
    bool running;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked again because an earlier timer's handler may have stopped this one during the same
      // pass.
      running = timers_.count(id) != 0;
    }
    if (running && events) events->OnTimer(id);
  }
  return !IsClosed();
}

void HeadlessWindow::Run() {
  while (RunOnce()) {
    bool idle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle = tasks_.empty();
    }
    // Sleeps only when no task is waiting, so work posted during a pass is picked up at once.
    if (idle) SleepMs(1);
  }
}

}  // namespace tolvar
