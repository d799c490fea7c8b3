/*
 * Shows a DialogTemplate as a Qt dialog while model_ holds the control state that the program
 * logic reads and writes. Setters change the model from any thread, then refresh the widget on the
 * dialog's thread through OnUi. There, Refresh compares the model with the Shown cache, touches
 * only what differs, and writes each change to the trace file named by TOLVAR_WINDOW_TRACE.
 * Operator clicks and choices reach the model first and then refresh every control. Closing by the
 * operator goes through OperatorClose, which the events can refuse. Timer periods live under a
 * mutex, while the QTimers are made and driven on the UI thread.
 */
#include "app/window/qt_window.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

#include "app/window/about_box.h"
#include "app/window/program_icon.h"
#include "platform/program_folder.h"

namespace tolvar {

namespace {

constexpr const char* kAboutMenuText = "About Tolvar Mobile Scanner Firmware Upgrade Utility(&A)...";

// The texts carry "\r\n" line breaks; Qt's text widgets break at "\n".
QString FromLines(const std::string& text) {
  // Drops every '\r', so "a\r\nb" becomes "a\nb"; a lone '\r' vanishes as well.
  std::string lines;
  lines.reserve(text.size());
  for (char c : text) {
    if (c != '\r') lines.push_back(c);
  }
  return FromText(lines);
}

// One line for the trace file: line breaks and tabs written as escapes.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The dialog widget: the operator's close box and Escape go to the program
// logic, which may refuse them; the program's own Close never asks.
class QtWindow::DialogWidget final : public QDialog {
 public:
  explicit DialogWidget(QtWindow& owner) : owner_(owner) {}

  // Escape calls reject; instead of closing the dialog, it asks the program logic.
  void reject() override { owner_.OperatorClose(); }

 protected:
  // The widget never closes itself; only ApplyClose hides it. Once closing_ is set, nothing more
  // is asked.
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    if (!owner_.closing_) owner_.OperatorClose();
  }

 private:
  QtWindow& owner_;
};

QtWindow::QtWindow(const DialogTemplate& dialog, bool silent) : silent_(silent), model_(dialog) {
  // Tracing is on only when the variable is set and non-empty, and the file opens. Opening
  // appends, so several runs share one file.
  if (const char* path = std::getenv("TOLVAR_WINDOW_TRACE"); path && *path) trace_ = std::fopen(path, "a");

  SetDesktopIdentity();
  dialog_ = new DialogWidget(*this);
  dialog_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint);
  dialog_->setWindowTitle(FromText(dialog.caption));
  dialog_->setWindowIcon(ProgramIcon());
  widgets_ = BuildControls(dialog, *dialog_);
  // Seeds the cache with the template's text, visibility and entries, so the first refresh changes
  // only what the model has moved away from.
  for (const ControlTemplate& ctrl : dialog.controls) {
    if (!ctrl.id) continue;
    Shown& shown = shown_[*ctrl.id];
    shown.text = ctrl.text;
    shown.visible = ctrl.visible;
    shown.entries = ctrl.entries;
  }
  // activated fires only for the operator's choice, so a setCurrentIndex made by Refresh does not
  // come back as a choice.
  for (const auto& entry : widgets_) {
    const ControlId id = entry.first;
    if (auto* combo = qobject_cast<QComboBox*>(entry.second.widget)) {
      QObject::connect(combo, &QComboBox::activated, dialog_, [this, id](int index) { OperatorChoose(id, index); });
    } else if (auto* button = qobject_cast<QAbstractButton*>(entry.second.widget)) {
      QObject::connect(button, &QAbstractButton::clicked, dialog_, [this, id] { OperatorClick(id); });
    }
  }

  // F1 and the right-click menu both open the About box.
  auto* about = new QAction(QString::fromUtf8(kAboutMenuText), dialog_);
  about->setShortcut(QKeySequence(Qt::Key_F1));
  about->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(about, &QAction::triggered, dialog_, [this] { ShowAbout(); });
  dialog_->addAction(about);
  dialog_->setContextMenuPolicy(Qt::ActionsContextMenu);
}

QtWindow::~QtWindow() {
  // The QTimers made by SyncTimer are children of the dialog and go with it.
  delete dialog_;  // its queued updates go with it
  if (trace_) std::fclose(trace_);
}

QDialog* QtWindow::Dialog() const { return dialog_; }

bool QtWindow::OnUiThread() const { return QThread::currentThread() == dialog_->thread(); }

// On the UI thread the task runs before OnUi returns. From another thread it is queued on the
// dialog and runs in posting order.
void QtWindow::OnUi(std::function<void()> task) {
  if (OnUiThread()) {
    task();
  } else {
    QMetaObject::invokeMethod(dialog_, std::move(task), Qt::QueuedConnection);
  }
}

void QtWindow::Changed(ControlId id) {
  OnUi([this, id] { Refresh(id); });
}

QWidget* QtWindow::Control(ControlId id) const {
  auto it = widgets_.find(id);
  return it == widgets_.end() ? nullptr : it->second.widget;
}

void QtWindow::Trace(int id, const char* what, const std::string& value) {
  if (!trace_) return;
  std::fprintf(trace_, "%d %s %s\n", id, what, value.c_str());
  std::fflush(trace_);
}

void QtWindow::ShowText(ControlId id, BuiltControl& w, Shown& s, const std::string& text) {
  if (w.kind == ControlKind::Edit && w.multiLine) {
    auto* edit = static_cast<QPlainTextEdit*>(w.widget);
    // An append when the new text starts with the shown one: shown "ab" and new "abc" inserts only
    // "c". New "xbc" replaces the whole text.
    const bool appended = text.size() >= s.text.size() && text.compare(0, s.text.size(), s.text) == 0;
    if (appended) {
      QTextCursor end = edit->textCursor();
      end.movePosition(QTextCursor::End);
      end.insertText(FromLines(text.substr(s.text.size())));
      Trace(ToInt(id), "append", Escaped(text.substr(s.text.size())));
    } else {
      edit->setPlainText(FromLines(text));
      Trace(ToInt(id), "text", Escaped(text));
    }
    // The end of the text stays in view, caret after it.
    edit->moveCursor(QTextCursor::End);
    edit->ensureCursorVisible();
  } else {
    ShowLineText(w.widget, text);
    Trace(ToInt(id), "text", Escaped(text));
  }
  s.text = text;
}

void QtWindow::Refresh(ControlId id) {
  auto it = widgets_.find(id);
  if (it == widgets_.end()) return;
  BuiltControl& w = it->second;
  Shown& s = shown_[id];

  if (const std::string text = model_.GetText(id); text != s.text) ShowText(id, w, s, text);
  if (const bool enabled = model_.IsEnabled(id); enabled != s.enabled) {
    w.widget->setEnabled(enabled);
    s.enabled = enabled;
    Trace(ToInt(id), "enabled", enabled ? "1" : "0");
  }
  if (const bool visible = model_.IsVisible(id); visible != s.visible) {
    w.widget->setHidden(!visible);
    s.visible = visible;
    Trace(ToInt(id), "visible", visible ? "1" : "0");
  }
  if (w.kind == ControlKind::CheckBox || w.kind == ControlKind::RadioButton) {
    const bool checked = model_.IsChecked(id);
    // Also when unchanged: a click the model refused toggled the widget.
    static_cast<QAbstractButton*>(w.widget)->setChecked(checked);
    if (checked != s.checked) Trace(ToInt(id), "checked", checked ? "1" : "0");
    s.checked = checked;
  }
  if (const bool red = model_.IsRedText(id); red != s.red) {
    QPalette palette = w.widget->palette();
    palette.setColor(QPalette::Text, red ? QColor(255, 0, 0) : dialog_->palette().color(QPalette::Text));
    w.widget->setPalette(palette);
    s.red = red;
    Trace(ToInt(id), "red", red ? "1" : "0");
  }
  if (w.kind == ControlKind::DropDownList) {
    auto* combo = static_cast<QComboBox*>(w.widget);
    std::vector<std::string> entries;
    for (int i = 0, n = model_.ListCount(id); i < n; ++i) entries.push_back(model_.ListEntry(id, i));
    if (entries != s.entries) {
      combo->clear();
      int widest = 0;
      for (const std::string& entry : entries) {
        combo->addItem(FromText(entry));
        widest = std::max(widest, combo->fontMetrics().horizontalAdvance(FromText(entry)));
      }
      // A port name with its device node may be wider than the box: the
      // opened list shows it whole.
      combo->view()->setMinimumWidth(widest + 2 * combo->fontMetrics().averageCharWidth());
      s.entries = entries;
      // -2 equals no selection the model can report (-1 means none), so the selection is always
      // set after the list is rebuilt.
      s.selection = -2;  // shown anew below
    }
    if (const int selection = model_.ListSelection(id); selection != s.selection) {
      combo->setCurrentIndex(selection);
      s.selection = selection;
      Trace(ToInt(id), "selection", std::to_string(selection));
    }
  }
  if (w.kind == ControlKind::ProgressBar) {
    if (const int progress = model_.Progress(id); progress != s.progress) {
      static_cast<QProgressBar*>(w.widget)->setValue(progress);
      s.progress = progress;
      Trace(ToInt(id), "progress", std::to_string(progress));
    }
  }
  // A focus request is used up by the next refresh of its control.
  if (focusRequest_ == id) {
    focusRequest_.reset();
    w.widget->setFocus();
  }
}

void QtWindow::RefreshAll() {
  // A full pass over every control; each compares against its cache, so unchanged controls cost
  // only the model's reads.
  for (auto& [id, widget] : widgets_) Refresh(id);
}

void QtWindow::SetText(ControlId id, const std::string& text) {
  model_.SetText(id, text);
  Changed(id);
}

std::string QtWindow::GetText(ControlId id) { return model_.GetText(id); }

int QtWindow::TextLength(ControlId id) { return model_.TextLength(id); }

void QtWindow::AppendText(ControlId id, const std::string& text) {
  model_.AppendText(id, text);
  // As a window of another thread cannot take the focus, only appends made
  // on the UI thread move it.
  if (OnUiThread()) focusRequest_ = id;
  Changed(id);
}

void QtWindow::Enable(ControlId id, bool enable) {
  model_.Enable(id, enable);
  Changed(id);
}

bool QtWindow::IsEnabled(ControlId id) { return model_.IsEnabled(id); }

void QtWindow::Show(ControlId id, bool show) {
  model_.Show(id, show);
  Changed(id);
}

bool QtWindow::IsVisible(ControlId id) { return model_.IsVisible(id); }

void QtWindow::SetChecked(ControlId id, bool checked) {
  model_.SetChecked(id, checked);
  // Checking a radio button clears the others of its group.
  OnUi([this] { RefreshAll(); });
}

bool QtWindow::IsChecked(ControlId id) { return model_.IsChecked(id); }

void QtWindow::SetRedText(ControlId id, bool red) {
  model_.SetRedText(id, red);
  Changed(id);
}

bool QtWindow::IsRedText(ControlId id) { return model_.IsRedText(id); }

void QtWindow::AddListEntry(ControlId id, const std::string& text) {
  model_.AddListEntry(id, text);
  Changed(id);
}

void QtWindow::ClearList(ControlId id) {
  model_.ClearList(id);
  Changed(id);
}

int QtWindow::ListCount(ControlId id) { return model_.ListCount(id); }

std::string QtWindow::ListEntry(ControlId id, int index) { return model_.ListEntry(id, index); }

void QtWindow::SelectListEntry(ControlId id, int index) {
  model_.SelectListEntry(id, index);
  Changed(id);
}

int QtWindow::ListSelection(ControlId id) { return model_.ListSelection(id); }

void QtWindow::SetProgress(ControlId id, int position) {
  model_.SetProgress(id, position);
  Changed(id);
}

int QtWindow::Progress(ControlId id) { return model_.Progress(id); }

void QtWindow::SetCaption(const std::string& text) {
  model_.SetCaption(text);
  OnUi([this] {
    const std::string caption = model_.Caption();
    dialog_->setWindowTitle(FromText(caption));
    Trace(0, "caption", caption);
  });
}

void QtWindow::ShowMessage(const std::string& text, const std::string& advice) {
  Trace(0, "message", Escaped(text));
  if (!advice.empty()) Trace(0, "advice", Escaped(advice));
  const std::string caption = model_.Caption();
  // Falls back to the program's name when the caption is empty.
  QMessageBox box(QMessageBox::NoIcon, FromText(caption.empty() ? "ZRVuzaradUZ" : caption), FromLines(text),
                  QMessageBox::Ok, dialog_);
  if (!advice.empty()) box.setInformativeText(FromLines(advice));
  box.exec();
}

void QtWindow::MessageBox(const std::string& text) { MessageBox(text, ""); }

void QtWindow::MessageBox(const std::string& text, const std::string& advice) {
  if (silent_) {
    model_.MessageBox(text, advice);  // standard error; nobody is there to press OK
    return;
  }
  // From another thread the box is queued: waiting there for the operator
  // could hold up the UI thread waiting for that thread.
  OnUi([this, text, advice] { ShowMessage(text, advice); });
}

void QtWindow::SetBusy(bool busy) {
  model_.SetBusy(busy);
  OnUi([this] {
    const bool now = model_.IsBusy();
    // Several queued calls apply only the model's latest state, and the cursor changes only when
    // that state differs from what is shown.
    if (now == busyShown_) return;
    busyShown_ = now;
    if (now) {
      dialog_->setCursor(Qt::BusyCursor);
    } else {
      dialog_->unsetCursor();
    }
    Trace(0, "busy", now ? "1" : "0");
  });
}

bool QtWindow::IsBusy() { return model_.IsBusy(); }

bool QtWindow::Ask(const std::string& question) {
  if (silent_) return model_.Ask(question);  // Yes, on standard error
  // A question from another thread gets No without a box.
  if (!OnUiThread()) return false;           // nobody can be asked here without waiting
  Trace(0, "question", Escaped(question));
  const std::string caption = model_.Caption();
  QMessageBox box(QMessageBox::Question, FromText(caption), FromLines(question), QMessageBox::Yes | QMessageBox::No,
                  dialog_);
  // No is the default, so Enter alone never confirms.
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void QtWindow::Close() {
  model_.Close();
  // Close comes from the program logic and never consults OnCloseRequest.
  OnUi([this] { ApplyClose(); });
}

void QtWindow::ApplyClose() {
  // closing_ makes a second close, from either path, do nothing.
  if (closing_) return;
  closing_ = true;
  dialog_->hide();
  Trace(0, "closed", "");
  // When the close comes before Run, no loop is set yet; Run then sees the model closed and
  // returns at once.
  if (loop_) loop_->quit();
}

void QtWindow::OperatorClose() {
  if (closing_) return;
  WindowEvents* events = events_.load();
  // With no events set, the operator's close always goes through.
  if (events && !events->OnCloseRequest()) return;
  model_.Close();
  ApplyClose();
}

void QtWindow::OperatorClick(ControlId id) {
  // A click can change other controls (a radio group, enabling), hence the refresh of every
  // control.
  model_.Click(id);  // the model's state, then the program logic
  RefreshAll();
}

void QtWindow::OperatorChoose(ControlId id, int index) {
  model_.Choose(id, index);
  RefreshAll();
}

void QtWindow::PostToUi(std::function<void()> task) {
  // A task is for the program logic: once it has let go of the window,
  // there is nobody to run it for.
  QMetaObject::invokeMethod(
      dialog_,
      [this, task = std::move(task)] {
        if (events_.load()) task();
      },
      Qt::QueuedConnection);
}

void QtWindow::StartTimer(int timerId, int periodMs) {
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    // Periods live under the mutex so that TimerRunning can answer on any thread. The QTimer
    // itself is touched only in SyncTimer.
    timerPeriods_[timerId] = periodMs;
  }
  OnUi([this, timerId] { SyncTimer(timerId); });
}

void QtWindow::StopTimer(int timerId) {
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    timerPeriods_.erase(timerId);
  }
  OnUi([this, timerId] { SyncTimer(timerId); });
}

bool QtWindow::TimerRunning(int timerId) {
  std::lock_guard<std::mutex> lock(timerMutex_);
  return timerPeriods_.count(timerId) != 0;
}

// Reads the latest period, so several queued syncs end in the final state; -1 means stopped. A
// repeated start with the same period does not restart the timer's count.
void QtWindow::SyncTimer(int timerId) {
  int period = -1;
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    auto it = timerPeriods_.find(timerId);
    if (it != timerPeriods_.end()) period = it->second;
  }
  QTimer*& timer = timers_[timerId];
  if (!timer) {
    timer = new QTimer(dialog_);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, dialog_, [this, timerId] { FireTimer(timerId); });
  }
  if (period < 0) {
    timer->stop();
  } else if (!timer->isActive() || timer->interval() != period) {
    timer->start(period);
  }
}

void QtWindow::FireTimer(int timerId) {
  WindowEvents* events = events_.load();
  // A handler that shows a message box runs the loop again; the timer must
  // not call it once more from in there.
  if (!events || !TimerRunning(timerId) || firing_.count(timerId)) return;
  firing_.insert(timerId);
  events->OnTimer(timerId);
  firing_.erase(timerId);
}

void QtWindow::SetEvents(WindowEvents* events) {
  // events_ is read on other threads (PostToUi's tasks and timers), so it is set before the
  // model's events.
  events_ = events;
  model_.SetEvents(events);
}

void QtWindow::Run() {
  if (model_.IsClosed()) return;
  RefreshAll();
  dialog_->show();
  Trace(0, "shown", "");
  QEventLoop loop;
  // loop_ lets ApplyClose quit this loop; it is cleared after exec, so a later close finds no loop
  // to quit.
  loop_ = &loop;
  if (!model_.IsClosed()) loop.exec();
  loop_ = nullptr;
  dialog_->hide();
}

void QtWindow::ShowAbout() {
  CAboutDlg about(dialog_);
  Trace(0, "about", "");
  about.exec();
}

}  // namespace tolvar
