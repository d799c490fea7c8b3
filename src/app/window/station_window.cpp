/*
 * Builds the station's window and keeps its scanner table in step with the rows the station
 * reports. The station's thread calls a QueuedDisplay, which copies each call's data into a task
 * queued to the window's thread. There, ShowRows keeps every row, hides the cleared ones, rebuilds
 * the table only when the set of shown rows changes, and then rewrites each row's cells and the
 * counts line. Once ShowSummary has run, the counts line keeps the final summary. Closes are
 * counted into the shared interrupts counter and refused until Finished marks the station ended.
 */
#include "app/window/station_window.h"

#include <QCloseEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <utility>

#include "app/window/program_icon.h"

namespace tolvar {

namespace {

constexpr char kTitle[] = "Tolvar Scanner Station";

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The outcome's cell: a light background with dark text of the same hue, so
// that the words stay readable; the words alone tell it too.
struct Look {
  QColor background, text;
};
// A running row gets no look, so its outcome cell goes back to the default brushes and a non-bold
// font.
std::optional<Look> OutcomeLook(RowState state) {
  switch (state) {
    case RowState::Succeeded:
      return Look{QColor(0xc8, 0xe6, 0xc9), QColor(0x1b, 0x5e, 0x20)};
    case RowState::Failed:
      return Look{QColor(0xff, 0xcd, 0xd2), QColor(0xb7, 0x1c, 0x1c)};
    case RowState::Interrupted:
      return Look{QColor(0xff, 0xe0, 0xb2), QColor(0x8a, 0x4b, 0x00)};
    case RowState::Running:
      break;
  }
  return std::nullopt;
}

// For example, an away row at "1-2" shows "1-2 (not on USB now)" while running and "1-2
// (unplugged)" once it has finished.
std::string PathText(const StationRow& row) {
  if (row.present) return row.usbPath;
  // A running scanner is away while it restarts; a finished one was pulled.
  return row.usbPath + (row.state == RowState::Running ? " (not on USB now)" : " (unplugged)");
}

// Empty when neither version is known. An unknown before-version shows as "?", so an empty before
// with an after of "B" gives "? → B".
std::string VersionText(const StationRow& row) {
  if (row.versionBefore.empty() && row.versionAfter.empty()) return "";
  return (row.versionBefore.empty() ? "?" : row.versionBefore) + " \u2192 " + row.versionAfter;
}

}  // namespace

// The station thread's side: every call becomes a task on the UI thread's
// queue, with its own copy of what it shows.
class StationWindow::QueuedDisplay final : public StationDisplay {
 public:
  explicit QueuedDisplay(StationWindow& window) : window_(window) {}

  // The lambda captures `rows` by value, so the station may change its vector as soon as the call
  // returns.
  void Show(const std::vector<StationRow>& rows) override {
    Post([rows](StationWindow& w) { w.ShowRows(rows); });
  }
  void Say(const std::string& text) override {
    Post([text](StationWindow& w) { w.ShowSay(text); });
  }
  void Summary(int succeeded, int failed, int interrupted) override {
    Post([=](StationWindow& w) { w.ShowSummary(succeeded, failed, interrupted); });
  }
  std::string HowToEnd() const override { return "close the window to end"; }

 private:
  // The queued lambda runs on the thread of the window's event loop, in the order the tasks were
  // posted, and it reaches the window through a pointer.
  template <typename Task>
  void Post(Task task) {
    StationWindow* window = &window_;
    QMetaObject::invokeMethod(window, [window, task = std::move(task)] { task(*window); }, Qt::QueuedConnection);
  }

  StationWindow& window_;
};

StationWindow::StationWindow(const std::string& firmware, StationInterrupts& interrupts)
    : interrupts_(interrupts), display_(std::make_unique<QueuedDisplay>(*this)) {
  // The trace opens in append mode only when the variable is set and not empty. If fopen fails,
  // trace_ stays null and Trace writes nothing.
  if (const char* path = std::getenv("TOLVAR_WINDOW_TRACE"); path && *path) trace_ = std::fopen(path, "a");
  setWindowTitle(kTitle);
  setWindowIcon(ProgramIcon());
  setAccessibleName(kTitle);

  file_ = new QLabel(Q("Firmware: " + firmware), this);
  file_->setAccessibleName("Firmware file");
  file_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_ = new QLabel(this);
  status_->setAccessibleName("Station status");
  status_->setWordWrap(true);

  table_ = new QTableWidget(0, kColumns, this);
  table_->setAccessibleName("Scanners");
  table_->setHorizontalHeaderLabels({"USB port", "Serial", "Model", "Version", "Phase", "Progress", "Outcome"});
  table_->verticalHeader()->hide();
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setAlternatingRowColors(false);
  table_->setWordWrap(false);
  QHeaderView* header = table_->horizontalHeader();
  // Every column sizes to its contents, except Progress, which stays fixed at 150 pixels; the last
  // column (Outcome) takes the spare width.
  for (int c = 0; c < kColumns; ++c) header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(kProgress, QHeaderView::Fixed);
  header->resizeSection(kProgress, 150);
  header->setStretchLastSection(true);

  summary_ = new QLabel(this);
  summary_->setAccessibleName("Summary");
  QFont bold = summary_->font();
  bold.setBold(true);
  summary_->setFont(bold);
  clear_ = new QPushButton("C&lear finished", this);
  clear_->setAccessibleName("Clear finished");
  clear_->setToolTip("Remove the rows of scanners whose upgrade has ended");
  close_ = new QPushButton("&Close", this);
  close_->setAccessibleName("Close");
  connect(clear_, &QPushButton::clicked, this, [this] { ClearFinished(); });
  connect(close_, &QPushButton::clicked, this, [this] { close(); });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(summary_, 1);
  buttons->addWidget(clear_);
  buttons->addWidget(close_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(file_);
  layout->addWidget(status_);
  layout->addWidget(table_, 1);
  layout->addLayout(buttons);
  // With no rows yet, this shows "0 scanners: 0 running, 0 succeeded, 0 failed, 0 interrupted".
  ShowCounts();
  resize(1000, 380);
}

StationWindow::~StationWindow() {
  if (trace_) std::fclose(trace_);
}

StationDisplay& StationWindow::Display() { return *display_; }

void StationWindow::Trace(const std::string& line) {
  if (!trace_) return;
  std::fprintf(trace_, "%s\n", line.c_str());
  std::fflush(trace_);
}

void StationWindow::ShowRows(const std::vector<StationRow>& rows) {
  // rows_ keeps the cleared rows as well, so the counts cover every scanner, not only the shown
  // ones.
  rows_ = rows;
  std::vector<const StationRow*> visible;
  std::vector<int> numbers;
  for (const StationRow& row : rows_) {
    if (cleared_.count(row.number)) continue;
    visible.push_back(&row);
    numbers.push_back(row.number);
  }
  // For example, shown rows [1,2,3] with row 2 cleared become [1,3], and the table is rebuilt.
  // When the numbers match, the existing items and progress bars are reused and only their
  // contents change.
  if (numbers != shownNumbers_) {
    shownNumbers_ = numbers;
    Rebuild(visible);
  }
  for (size_t i = 0; i < visible.size(); ++i) ShowRow(static_cast<int>(i), *visible[i]);
  ShowCounts();
}

void StationWindow::Rebuild(const std::vector<const StationRow*>& visible) {
  // clearContents drops every item, and the ShowRow pass that follows recreates them through
  // SetCell. Each row then gets a fresh progress bar.
  table_->clearContents();
  table_->setRowCount(static_cast<int>(visible.size()));
  for (size_t i = 0; i < visible.size(); ++i) {
    auto* bar = new QProgressBar;
    bar->setRange(0, 100);
    bar->setAccessibleName(Q("Progress of " + visible[i]->usbPath));
    table_->setCellWidget(static_cast<int>(i), kProgress, bar);
  }
}

void StationWindow::SetCell(int index, Column column, const std::string& text) {
  QTableWidgetItem* item = table_->item(index, column);
  if (!item) {
    item = new QTableWidgetItem;
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    table_->setItem(index, column, item);
  }
  // Setting the text only when it differs avoids repainting unchanged cells on every update.
  if (item->text() != Q(text)) item->setText(Q(text));
}

void StationWindow::ShowRow(int index, const StationRow& row) {
  SetCell(index, kPath, PathText(row));
  SetCell(index, kSerial, row.serial);
  SetCell(index, kModel, row.model);
  SetCell(index, kVersion, VersionText(row));
  // A running row with no phase yet shows "starting".
  SetCell(index, kPhase, row.state == RowState::Running && row.phase.empty() ? "starting" : row.phase);
  const std::string outcome = RowOutcome(row);
  SetCell(index, kOutcome, outcome);
  // This item is never null, since SetCell has just made it if it was missing.
  QTableWidgetItem* cell = table_->item(index, kOutcome);
  const std::optional<Look> look = OutcomeLook(row.state);
  cell->setBackground(look ? QBrush(look->background) : QBrush());
  cell->setForeground(look ? QBrush(look->text) : QBrush());
  QFont font = table_->font();
  font.setBold(look.has_value());
  cell->setFont(font);
  if (auto* bar = qobject_cast<QProgressBar*>(table_->cellWidget(index, kProgress))) bar->setValue(row.percent);

  // traced_ is keyed by row number, and a line is written only when it differs from that row's
  // last one, so repeated identical updates add nothing to the trace.
  std::string& traced = traced_[row.number];
  const std::string line = "row " + row.usbPath + " " + RowStateName(row.state) + " " + std::to_string(row.percent) +
                           " " + (row.present ? "present" : "away") + " " + outcome;
  if (line != traced) Trace(line);
  traced = line;
}

void StationWindow::ShowCounts() {
  if (summarised_) return;
  int running = 0, succeeded = 0, failed = 0, interrupted = 0;
  for (const StationRow& row : rows_) {
    // Each comparison adds 1 when true and 0 when false.
    running += row.state == RowState::Running;
    succeeded += row.state == RowState::Succeeded;
    failed += row.state == RowState::Failed;
    interrupted += row.state == RowState::Interrupted;
  }
  const size_t total = rows_.size();
  // A single row reads "1 scanner: ...", and any other total reads "N scanners: ...".
  summary_->setText(Q(std::to_string(total) + (total == 1 ? " scanner: " : " scanners: ") + std::to_string(running) +
                      " running, " + std::to_string(succeeded) + " succeeded, " + std::to_string(failed) +
                      " failed, " + std::to_string(interrupted) + " interrupted"));
}

void StationWindow::ShowSay(const std::string& text) {
  status_->setText(Q(text));
  Trace("say " + text);
}

void StationWindow::ShowSummary(int succeeded, int failed, int interrupted) {
  // From here on ShowCounts returns early, so later row updates leave the final summary in place.
  summarised_ = true;
  const std::string text = "Done: " + std::to_string(succeeded) + " succeeded, " + std::to_string(failed) +
                           " failed, " + std::to_string(interrupted) + " interrupted.";
  summary_->setText(Q(text));
  Trace("summary " + text);
}

void StationWindow::ClearFinished() {
  for (const StationRow& row : rows_) {
    // Only finished rows are marked; running ones stay in the table.
    if (row.state != RowState::Running) cleared_.insert(row.number);
  }
  Trace("cleared");
  // Re-showing the last rows applies cleared_. This changes the shown numbers, so the table is
  // rebuilt without the cleared rows.
  ShowRows(std::vector<StationRow>(rows_));
}

void StationWindow::Finished(int code) {
  ended_ = true;
  Trace("ended " + std::to_string(code));
  // Re-enables Close, which a second close may have disabled, and restores its label.
  close_->setEnabled(true);
  close_->setText("&Close");
  close_->setAccessibleName("Close");
  // A count above zero means a close or Ctrl-C asked the station to end. Since ended_ is already
  // set, closeEvent accepts this close.
  if (interrupts_.load() > 0) {
    close();
    return;
  }
  ShowSay("Every scanner is done; no new one is started. Close the window to end.");
}

void StationWindow::closeEvent(QCloseEvent* event) {
  if (ended_) {
    Trace("closed");
    event->accept();
    return;
  }
  // Like Ctrl-C, and never past the second: the stop is on its way then.
  event->ignore();
  // compare_exchange_weak reloads `seen` whenever it fails, so the loop retries with the current
  // count. It raises the count only while the count is below 2.
  int seen = interrupts_.load();
  while (seen < 2 && !interrupts_.compare_exchange_weak(seen, seen + 1)) {
  }
  // Two closes are already counted, so the stop is under way and nothing changes.
  if (seen >= 2) return;
  // seen + 1 is the new count: 1 after the first close, 2 after the second.
  if (seen + 1 == 1) {
    ShowSay("Closing: no new scanner is started; the running upgrades finish, then the window closes. "
            "Close it again to stop them.");
    close_->setText("&Stop upgrades");
    close_->setAccessibleName("Stop upgrades");
  } else {
    ShowSay("Closing: stopping the running upgrades.");
    close_->setText("Stopping...");
    close_->setEnabled(false);
  }
}

}  // namespace tolvar
