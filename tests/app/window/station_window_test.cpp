// The station window: what the station's thread shows reaches the rows, the
// outcome in colour and in words, rows of unplugged scanners stay until
// cleared, Clear takes the finished rows only, and closing is Ctrl-C.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/window/station_window.h"

namespace tolvar {
namespace {

using Col = StationWindow::Column;

// Only Running rows get phase "sending", and only Succeeded rows get versionAfter. For example,
// Row(2, Running, 0) has path "1-1.2", serial "SER2" and no new version.
StationRow Row(int number, RowState state, int percent, int code = 0, const std::string& outcome = "") {
  StationRow r;
  r.number = number;
  r.usbPath = "1-1." + std::to_string(number);
  r.serial = "SER" + std::to_string(number);
  r.model = "KD6452";
  r.versionBefore = "3.06.050";
  r.phase = state == RowState::Running ? "sending" : "";
  r.percent = percent;
  r.state = state;
  r.code = code;
  r.outcome = outcome;
  if (state == RowState::Succeeded) r.versionAfter = "3.08.002";
  return r;
}

class StationWindowTest : public ::testing::Test {
 protected:
  // Waits on the UI thread until `done` or 5 s.
  template <typename Done>
  bool Until(Done done) {
    // Polls with processEvents for at most 20 ms a pass, so a condition that never holds returns
    // false after 5 s instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  // As the station does: from a thread of its own.
  void ShowFromStation(const std::vector<StationRow>& rows) {
    // Show runs on a thread that is joined before the table is read. The processEvents that
    // follows lets the UI thread act on what that call left for it.
    std::thread([&] { window.Display().Show(rows); }).join();
    QApplication::processEvents();
  }
  std::string Cell(int row, Col column) {
    QTableWidgetItem* item = window.Table()->item(row, column);
    return item ? item->text().toStdString() : "<none>";
  }
  // Progress is a widget in the cell, not an item; qobject_cast gives null if the cell holds
  // anything else.
  QProgressBar* Bar(int row) { return qobject_cast<QProgressBar*>(window.Table()->cellWidget(row, Col::kProgress)); }
  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (int r = 0; r < window.Table()->rowCount(); ++r) paths.push_back(Cell(r, Col::kPath));
    return paths;
  }

  // Starts at 0; presses of the close button raise it, and the close tests check its value.
  StationInterrupts interrupts{0};
  StationWindow window{"/srv/fw/KD6452-3.08.002.kvx", interrupts};
};

TEST_F(StationWindowTest, RowsShowEveryColumnAndFollowProgress) {
  ShowFromStation({Row(1, RowState::Running, 10), Row(2, RowState::Running, 0)});
  ASSERT_EQ(window.Table()->rowCount(), 2);
  EXPECT_EQ(Cell(0, Col::kPath), "1-1.1");
  EXPECT_EQ(Cell(0, Col::kSerial), "SER1");
  EXPECT_EQ(Cell(0, Col::kModel), "KD6452");
  // Before the end the version cell has the arrow with nothing after it.
  EXPECT_EQ(Cell(0, Col::kVersion), "3.06.050 \u2192 ");
  EXPECT_EQ(Cell(0, Col::kPhase), "sending");
  EXPECT_EQ(Cell(0, Col::kOutcome), "running");
  ASSERT_NE(Bar(0), nullptr);
  EXPECT_EQ(Bar(0)->value(), 10);
  QProgressBar* first = Bar(0);

  // Progress moves the same bar; the end fills in the new version.
  std::vector<StationRow> later = {Row(1, RowState::Running, 64), Row(2, RowState::Succeeded, 100, 300, "upgraded")};
  ShowFromStation(later);
  // Same pointer: a later Show updates the existing bar instead of putting in a new one.
  EXPECT_EQ(Bar(0), first);
  EXPECT_EQ(Bar(0)->value(), 64);
  EXPECT_EQ(Bar(1)->value(), 100);
  EXPECT_EQ(Cell(1, Col::kVersion), "3.06.050 \u2192 3.08.002");
  EXPECT_NE(window.SummaryLine()->text().toStdString().find("1 running, 1 succeeded"), std::string::npos)
      << window.SummaryLine()->text().toStdString();
}

TEST_F(StationWindowTest, OutcomeIsInWordsAndInAColourOfItsOwn) {
  struct Case {
    StationRow row;
    const char* words;
  };
  // present=false marks the scanner as gone; the checks below expect " (unplugged)" added to its
  // path cell.
  StationRow unplugged = Row(4, RowState::Interrupted, 40, 211, "unplugged");
  unplugged.present = false;
  const std::vector<Case> cases = {
      {Row(1, RowState::Running, 30), "running"},
      {Row(2, RowState::Succeeded, 100, 300, "upgraded"), "succeeded: upgraded (300)"},
      {Row(3, RowState::Failed, 55, 211, "no answer"), "failed: no answer (211)"},
      {unplugged, "interrupted: unplugged (211)"},
  };
  std::vector<StationRow> rows;
  for (const Case& c : cases) rows.push_back(c.row);
  ShowFromStation(rows);
  ASSERT_EQ(window.Table()->rowCount(), 4);
  // A set of background colours. Four entries for four rows means no two outcomes share a colour.
  std::set<QRgb> colours;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].words);
    // Running shows just "running". The others show "state: outcome (code)", so Failed with 211
    // and "no answer" gives "failed: no answer (211)".
    EXPECT_EQ(Cell(i, Col::kOutcome), cases[i].words);
    colours.insert(window.Table()->item(i, Col::kOutcome)->background().color().rgb());
  }
  EXPECT_EQ(colours.size(), 4u) << "each outcome has a colour of its own";
  // A finished scanner that is gone says so; its row stays.
  EXPECT_EQ(Cell(3, Col::kPath), "1-1.4 (unplugged)");
}

TEST_F(StationWindowTest, ClearTakesTheFinishedRowsOnlyAndTheyStayCleared) {
  StationRow gone = Row(3, RowState::Interrupted, 20, 211, "unplugged");
  gone.present = false;
  std::vector<StationRow> rows = {Row(1, RowState::Succeeded, 100, 300, "upgraded"), Row(2, RowState::Running, 50),
                                  gone, Row(4, RowState::Failed, 10, 210, "stopped")};
  ShowFromStation(rows);
  ASSERT_EQ(window.Table()->rowCount(), 4);
  // Rows 1, 3 and 4 are finished and go. Running row 2 stays, its bar still at 50.
  window.ClearButton()->click();
  EXPECT_EQ(Paths(), std::vector<std::string>{"1-1.2"});
  EXPECT_EQ(Bar(0)->value(), 50);

  // The station keeps showing every row; cleared ones do not come back, the
  // running one finishing stays until the next Clear, a new one is added.
  rows[1] = Row(2, RowState::Succeeded, 100, 300, "upgraded");
  rows.push_back(Row(5, RowState::Running, 0));
  // The station sends rows 1, 3 and 4 again, but they are not re-added. Row 2, now succeeded,
  // keeps its place, and row 5 is appended after it.
  ShowFromStation(rows);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"1-1.2", "1-1.5"}));
  EXPECT_EQ(Cell(0, Col::kOutcome), "succeeded: upgraded (300)");
  window.ClearButton()->click();
  EXPECT_EQ(Paths(), std::vector<std::string>{"1-1.5"});
  // The counts are the station's, cleared rows included.
  EXPECT_NE(window.SummaryLine()->text().toStdString().find("5 scanners: 1 running, 2 succeeded, 1 failed, 1 interrupted"),
            std::string::npos)
      << window.SummaryLine()->text().toStdString();
}

TEST_F(StationWindowTest, WidgetsHaveAccessibleNames) {
  ShowFromStation({Row(1, RowState::Running, 5), Row(2, RowState::Running, 7)});
  EXPECT_EQ(window.Table()->accessibleName(), "Scanners");
  EXPECT_EQ(window.ClearButton()->accessibleName(), "Clear finished");
  EXPECT_EQ(window.CloseButton()->accessibleName(), "Close");
  EXPECT_EQ(window.SummaryLine()->accessibleName(), "Summary");
  EXPECT_EQ(window.StatusLine()->accessibleName(), "Station status");
  // Each bar's accessible name carries its row's USB path.
  EXPECT_EQ(Bar(0)->accessibleName(), "Progress of 1-1.1");
  EXPECT_EQ(Bar(1)->accessibleName(), "Progress of 1-1.2");
  for (int c = 0; c < Col::kColumns; ++c) {
    EXPECT_FALSE(window.Table()->horizontalHeaderItem(c)->text().isEmpty()) << c;
  }
}

TEST_F(StationWindowTest, SayAndSummaryFromTheStationThreadArriveInOrder) {
  // Say, Show and Summary all come from one other thread. Once the "Done" summary is seen, the
  // earlier status and row must already be there.
  std::thread([&] {
    window.Display().Say("Waiting for 2 scanners (" + window.Display().HowToEnd() + ").");
    window.Display().Show({Row(1, RowState::Succeeded, 100, 300, "upgraded")});
    window.Display().Summary(1, 0, 0);
  }).join();
  ASSERT_TRUE(Until([&] { return window.SummaryLine()->text().startsWith("Done"); }));
  EXPECT_EQ(window.StatusLine()->text().toStdString(), "Waiting for 2 scanners (close the window to end).");
  // Summary(1, 0, 0) becomes this sentence.
  EXPECT_EQ(window.SummaryLine()->text().toStdString(), "Done: 1 succeeded, 0 failed, 0 interrupted.");
  EXPECT_EQ(window.Table()->rowCount(), 1);
}

// Closing is Ctrl-C: the first lets the running upgrades finish, the second
// stops them, the window goes once the station has ended.
TEST_F(StationWindowTest, CloseFinishesThenStopsAndGoesAtTheEnd) {
  window.show();
  ShowFromStation({Row(1, RowState::Running, 30)});
  // The first press counts one interrupt. The window stays, and the button is relabelled "Stop
  // upgrades".
  window.CloseButton()->click();
  EXPECT_EQ(interrupts.load(), 1);
  EXPECT_TRUE(window.isVisible());
  EXPECT_NE(window.StatusLine()->text().toStdString().find("running upgrades finish"), std::string::npos)
      << window.StatusLine()->text().toStdString();
  EXPECT_EQ(window.CloseButton()->accessibleName(), "Stop upgrades");
  // The second press counts a second interrupt and disables the button, so no third can come from
  // it.
  window.CloseButton()->click();
  EXPECT_EQ(interrupts.load(), 2);
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.CloseButton()->isEnabled());
  // The window manager's close adds no third interrupt.
  window.close();  // the window manager's close, once more
  EXPECT_EQ(interrupts.load(), 2);

  // Once interrupts have been asked for, Finished hides the window.
  window.Finished(107);
  EXPECT_FALSE(window.isVisible()) << "asked to end, the window goes with the station";
}

TEST_F(StationWindowTest, AtTheEndOfItsCountTheWindowStaysUntilClosed) {
  window.show();
  ShowFromStation({Row(1, RowState::Succeeded, 100, 300, "upgraded")});
  // With no interrupt asked for, Finished leaves the window up. The close button then closes it
  // without counting an interrupt.
  window.Finished(0);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(interrupts.load(), 0);
  window.CloseButton()->click();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(interrupts.load(), 0);
}

}  // namespace
}  // namespace tolvar
