#pragma once
// The station on a display: a row per scanner (where it is plugged in, its
// serial and model, version before -> after, phase, a progress bar and the
// outcome in colour and in words), a summary line, "Clear finished" and
// Close. The station's loop runs on a thread of its own; what it shows
// reaches the widgets through the UI thread's queue. Closing the window is
// Ctrl-C: the first close starts no new run and lets the running ones
// finish, the second stops them; the window goes once the station has ended.
#include <QWidget>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "station/station.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace tolvar {

class StationWindow final : public QWidget {
 public:
  enum Column { kPath, kSerial, kModel, kVersion, kPhase, kProgress, kOutcome, kColumns };

  // `interrupts` is the station's: closing the window counts into it. The
  // calling thread (the QApplication's) is the UI thread.
  StationWindow(const std::string& firmware, StationInterrupts& interrupts);
  ~StationWindow() override;
  StationWindow(const StationWindow&) = delete;
  StationWindow& operator=(const StationWindow&) = delete;

  // For the station's thread (any thread): each call is queued to the UI
  // thread and shown there, in order.
  StationDisplay& Display();

  // UI thread: what the display's calls become there.
  void ShowRows(const std::vector<StationRow>& rows);
  void ShowSay(const std::string& text);
  void ShowSummary(int succeeded, int failed, int interrupted);
  // The station's loop has ended with `code`. Asked to end (closed, or
  // Ctrl-C), the window closes now; else it stays with the summary.
  void Finished(int code);
  bool Ended() const { return ended_; }
  // Finished rows leave the table; the running ones stay.
  void ClearFinished();

  QTableWidget* Table() const { return table_; }
  QLabel* StatusLine() const { return status_; }
  QLabel* SummaryLine() const { return summary_; }
  QPushButton* ClearButton() const { return clear_; }
  QPushButton* CloseButton() const { return close_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  class QueuedDisplay;

  void Rebuild(const std::vector<const StationRow*>& visible);
  void ShowRow(int index, const StationRow& row);
  void SetCell(int index, Column column, const std::string& text);
  void ShowCounts();
  void Trace(const std::string& line);

  StationInterrupts& interrupts_;
  std::unique_ptr<QueuedDisplay> display_;
  QLabel* file_ = nullptr;
  QLabel* status_ = nullptr;
  QTableWidget* table_ = nullptr;
  QLabel* summary_ = nullptr;
  QPushButton* clear_ = nullptr;
  QPushButton* close_ = nullptr;

  std::vector<StationRow> rows_;   // every scanner since the start, as the station last showed them
  std::set<int> cleared_;          // row numbers the operator cleared
  std::vector<int> shownNumbers_;  // the table's rows, top down
  std::map<int, std::string> traced_;  // each row's last line in the trace
  bool ended_ = false;
  bool summarised_ = false;
  std::FILE* trace_ = nullptr;  // TOLVAR_WINDOW_TRACE
};

}  // namespace tolvar
