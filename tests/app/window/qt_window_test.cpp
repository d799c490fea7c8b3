// The Qt window: its layout, its threading, the operator's actions, and the
// program's dialog on it against an in-process virtual scanner.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/window/about_box.h"
#include "chooser/dialog_units.h"
#include "window_rig.h"

namespace tolvar {
namespace {

using test::WindowRig;

// Returns a widget's shown text by its kind; a kind not listed here, such as a combo box or a
// progress bar, gives an empty string.
std::string WidgetText(QWidget* w) {
  if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) return edit->toPlainText().toStdString();
  if (auto* line = qobject_cast<QLineEdit*>(w)) return line->text().toStdString();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text().toStdString();
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text().toStdString();
  return {};
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Qt's text widgets break lines at "\n" alone.
std::string WithoutCr(std::string text) {
  // The program's texts may use "\r\n"; dropping "\r" lets them be compared with what a widget
  // holds.
  std::erase(text, '\r');
  return text;
}

// Program logic that records what reaches it.
struct Recorder final : WindowEvents {
  explicit Recorder(Window& window) : window(window) {}
  // Records the control and, at that moment, its checked state and list selection, so a test can
  // show the window's state had changed before the program heard of the action.
  void OnCommand(ControlId id) override {
    commands.push_back(id);
    checkedAtCommand = window.IsChecked(id);
    selectionAtCommand = window.ListSelection(id);
  }
  void OnTimer(int id) override { timers.push_back(id); }
  bool OnCloseRequest() override {
    ++closeRequests;
    return allowClose;
  }
  Window& window;
  std::vector<ControlId> commands;
  std::vector<int> timers;
  bool checkedAtCommand = false;
  int selectionAtCommand = -2;
  int closeRequests = 0;
  // Close requests are refused until a test sets this.
  bool allowClose = false;
};

TEST(QtWindowLayout, EveryControlSitsWhereTheTemplatePutsItAndItsTextFits) {
  const DialogTemplate& tmpl = MainDialogTemplate();
  QtWindow window(tmpl, false);
  QDialog* dialog = window.Dialog();
  // Equal minimum and maximum sizes mean the operator cannot resize the dialog.
  EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());  // a fixed frame
  EXPECT_TRUE(QFontInfo(dialog->font()).fixedPitch());
  // In the program's one dialog-unit measure, by the window's font.
  const DialogUnits du(dialog->font());
  // The dialog's size is the template's size in dialog units, turned into pixels by the window's
  // font.
  EXPECT_EQ(dialog->size(), du.Rect(0, 0, tmpl.width, tmpl.height).size());
  const QRect client(QPoint(0, 0), dialog->size());
  for (const ControlTemplate& ctrl : tmpl.controls) {
    // Controls without an id cannot be looked up, so they are not checked.
    if (!ctrl.id) continue;
    SCOPED_TRACE(ToInt(*ctrl.id));
    QWidget* w = window.Control(*ctrl.id);
    ASSERT_NE(w, nullptr);
    // Each widget's object name is its control id as a number.
    EXPECT_EQ(w->objectName().toInt(), ToInt(*ctrl.id));
    EXPECT_EQ(w->isHidden(), !ctrl.visible);
    const QRect placed = du.Rect(ctrl.x, ctrl.y, ctrl.width, ctrl.height);
    EXPECT_EQ(w->pos(), placed.topLeft());
    EXPECT_EQ(w->width(), placed.width());
    // A drop-down list's template height is that of its opened list.
    EXPECT_EQ(w->height(), ctrl.kind == ControlKind::DropDownList ? w->sizeHint().height() : placed.height());
    EXPECT_TRUE(client.contains(w->geometry())) << "outside the window";
    // Texts are not cut off: labels, check boxes and radio buttons by their
    // own size hints, push buttons by their text.
    if (qobject_cast<QPushButton*>(w)) {
      // The "&" marks a mnemonic and is not drawn, so it is removed before measuring; the 8 pixels
      // allow for the button's frame.
      EXPECT_LE(w->fontMetrics().horizontalAdvance(QString::fromStdString(ctrl.text).remove('&')) + 8, w->width());
      EXPECT_LE(w->fontMetrics().height(), w->height());
    } else if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w)) {
      EXPECT_LE(w->sizeHint().width(), w->width());
      EXPECT_LE(w->fontMetrics().height(), w->height());
    }
  }
  // FLASH is the default button, so Enter presses it.
  EXPECT_TRUE(qobject_cast<QPushButton*>(window.Control(ControlId::Flash))->isDefault());
  auto* bar = qobject_cast<QProgressBar*>(window.Control(ControlId::ProgressBar));
  ASSERT_NE(bar, nullptr);
  // The bar's range is 0 to 100, so its value is a percentage.
  EXPECT_EQ(bar->minimum(), 0);
  EXPECT_EQ(bar->maximum(), 100);
}

TEST(QtWindowThreads, OtherThreadsNeverWaitForTheUiThreadAndTheirChangesArriveInOrder) {
  QtWindow window(MainDialogTemplate(), false);
  Recorder events(window);
  window.SetEvents(&events);
  std::vector<std::string> seenByTasks;
  // The UI thread is busy here until the other thread has finished: any
  // call that waited for it would never return.
  auto done = std::async(std::launch::async, [&] {
    window.SetText(ControlId::FileField, "first.kvx");
    window.PostToUi([&] { seenByTasks.push_back("1 " + WidgetText(window.Control(ControlId::FileField))); });
    window.SetText(ControlId::FileField, "second.kvx");
    window.PostToUi([&] { seenByTasks.push_back("2 " + WidgetText(window.Control(ControlId::FileField))); });
    for (int i = 0; i < 100; ++i) window.AppendText(ControlId::LogPane, ".");
    window.SetProgress(ControlId::ProgressBar, 40);
    window.Enable(ControlId::Exit, false);
    window.SetRedText(ControlId::FileField, true);
    window.AddListEntry(ControlId::PortList, "COM10");
    window.SelectListEntry(ControlId::PortList, 0);
    window.MessageBox("from another thread");
    // Getters answer at once, from the state.
    return window.GetText(ControlId::FileField) == "second.kvx" && window.TextLength(ControlId::LogPane) == 100 &&
           window.Progress(ControlId::ProgressBar) == 40 && !window.IsEnabled(ControlId::Exit);
  });
  // The test thread runs no event loop while it waits, so if any call from the other thread waited
  // for the UI thread, the future would not be ready within 30 seconds.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a call waited for the UI thread";
  EXPECT_TRUE(done.get());
  // Nothing reached the widgets yet.
  EXPECT_EQ(WidgetText(window.Control(ControlId::FileField)), "");
  // The changes only reach the widgets once the UI thread's event loop runs.
  EXPECT_EQ(qobject_cast<QProgressBar*>(window.Control(ControlId::ProgressBar))->value(), 0);

  std::string message;
  // The message box was asked for from the other thread; it is answered when it opens during the
  // wait that follows.
  test::AnswerNextBox(QMessageBox::Ok, &message);
  QTest::qWait(100);
  // The tasks ran in order, each after the widget had taken the calls made
  // before it (a widget shows the latest state, never an older one).
  ASSERT_EQ(seenByTasks.size(), 2u);
  // The first task runs after the first text reached the widget, but the second text may have
  // reached it as well by then, so either is accepted.
  EXPECT_TRUE(seenByTasks[0] == "1 first.kvx" || seenByTasks[0] == "1 second.kvx") << seenByTasks[0];
  EXPECT_EQ(seenByTasks[1], "2 second.kvx");
  EXPECT_EQ(WidgetText(window.Control(ControlId::LogPane)), std::string(100, '.'));
  EXPECT_EQ(qobject_cast<QProgressBar*>(window.Control(ControlId::ProgressBar))->value(), 40);
  EXPECT_FALSE(window.Control(ControlId::Exit)->isEnabled());
  // The red text of SetRedText is pure red, 255, 0, 0.
  EXPECT_EQ(window.Control(ControlId::FileField)->palette().color(QPalette::Text), QColor(255, 0, 0));
  auto* ports = qobject_cast<QComboBox*>(window.Control(ControlId::PortList));
  EXPECT_EQ(ports->currentText().toStdString(), "COM10");
  EXPECT_EQ(message, "from another thread");
  // Detaches the recorder, which is destroyed before the window, so the window cannot call it
  // afterwards.
  window.SetEvents(nullptr);
}

TEST(QtWindowOperator, ActionsChangeTheStateBeforeTheProgramHearsOfThem) {
  QtWindow window(MainDialogTemplate(), false);
  Recorder events(window);
  window.SetEvents(&events);
  window.Show(ControlId::BulkToSerial, true);
  window.Show(ControlId::ApplicationRadio, true);
  window.Show(ControlId::KernelRadio, true);
  window.SetChecked(ControlId::ApplicationRadio, true);
  window.AddListEntry(ControlId::PortList, "COM3");
  window.AddListEntry(ControlId::PortList, "COM10");
  // Shows the dialog and lets it settle, so the mouse clicks reach visible widgets.
  window.Dialog()->show();
  QTest::qWait(20);

  // The check box was clicked, so it was already checked in the state when the command arrived.
  QTest::mouseClick(window.Control(ControlId::BulkToSerial), Qt::LeftButton);
  EXPECT_EQ(events.commands.back(), ControlId::BulkToSerial);
  EXPECT_TRUE(events.checkedAtCommand);

  // Checking one radio button unchecks its partner both in the state and on the widget.
  QTest::mouseClick(window.Control(ControlId::KernelRadio), Qt::LeftButton);
  EXPECT_EQ(events.commands.back(), ControlId::KernelRadio);
  EXPECT_TRUE(events.checkedAtCommand);
  EXPECT_FALSE(window.IsChecked(ControlId::ApplicationRadio));
  EXPECT_FALSE(qobject_cast<QRadioButton*>(window.Control(ControlId::ApplicationRadio))->isChecked());

  // Emits the combo box's activation for index 1, "COM10", as an operator's choice would.
  emit qobject_cast<QComboBox*>(window.Control(ControlId::PortList))->activated(1);
  EXPECT_EQ(events.commands.back(), ControlId::PortList);
  EXPECT_EQ(events.selectionAtCommand, 1);

  // A disabled control takes no click, even when its widget has not been
  // told yet.
  const size_t before = events.commands.size();
  window.Enable(ControlId::Browse, false);
  // FLASH is disabled from another thread, so only the window's state knows it yet; the click on
  // the widget must still reach no program logic.
  std::thread([&] { window.Enable(ControlId::Flash, false); }).join();
  qobject_cast<QPushButton*>(window.Control(ControlId::Flash))->click();
  EXPECT_EQ(events.commands.size(), before);

  // Enter presses FLASH, also while the log pane has the focus.
  window.Enable(ControlId::Flash, true);
  // Fills the log pane and lets the text arrive before the key is sent to it.
  window.AppendText(ControlId::LogPane, "guidance\r\n");
  QTest::qWait(20);
  QTest::keyClick(window.Control(ControlId::LogPane), Qt::Key_Return);
  EXPECT_EQ(events.commands.back(), ControlId::Flash);

  // The close box and Escape ask the program logic, which may refuse.
  window.Dialog()->close();
  QTest::keyClick(window.Dialog(), Qt::Key_Escape);
  // Both the close request and Escape asked the program logic, which refused both.
  EXPECT_EQ(events.closeRequests, 2);
  EXPECT_FALSE(window.IsClosed());
  EXPECT_TRUE(window.Dialog()->isVisible());
  // Once the logic allows it, the close goes through and the dialog is hidden.
  events.allowClose = true;
  window.Dialog()->close();
  EXPECT_TRUE(window.IsClosed());
  EXPECT_FALSE(window.Dialog()->isVisible());
  window.SetEvents(nullptr);
}

TEST(QtWindowTimers, TheTimerCallsTheProgramUntilStoppedFromAnyThread) {
  QtWindow window(MainDialogTemplate(), false);
  Recorder events(window);
  window.SetEvents(&events);
  // Starts timer 500 with a 10 ms interval.
  window.StartTimer(500, 10);
  EXPECT_TRUE(QTest::qWaitFor([&] { return events.timers.size() >= 3; }, 5000));
  // The timer is stopped from a thread other than the UI thread.
  std::thread([&] { window.StopTimer(500); }).join();
  // Gives the stop time to take effect, then checks that no tick arrives in the next 50 ms.
  QTest::qWait(30);
  const size_t stopped = events.timers.size();
  QTest::qWait(50);
  EXPECT_EQ(events.timers.size(), stopped);
  // Every tick carries the id the timer was started with.
  for (int id : events.timers) EXPECT_EQ(id, 500);
  window.SetEvents(nullptr);
}

TEST(AboutBox, F1AndTheContextMenuOpenItWithItsChineseButtonAsText) {
  QtWindow window(MainDialogTemplate(), false);
  window.Dialog()->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.Dialog()));
  QList<QAction*> actions = window.Dialog()->actions();
  // The dialog has one action, the About entry, which the context menu shows because of the
  // ActionsContextMenu policy.
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions[0]->text().toStdString(), "About Tolvar Mobile Scanner Firmware Upgrade Utility(&A)...");
  EXPECT_EQ(window.Dialog()->contextMenuPolicy(), Qt::ActionsContextMenu);

  std::string caption, text, ok;
  bool okDrawable = false;
  // Runs while the About box is open: it reads the box's texts, then presses its button to close
  // it.
  QTimer::singleShot(50, [&] {
    // If another widget is the modal one, nothing is read, and the expectations below fail.
    auto* about = dynamic_cast<CAboutDlg*>(QApplication::activeModalWidget());
    if (!about) return;
    caption = about->windowTitle().toStdString();
    text = about->findChild<QLabel*>("about-text")->text().toStdString();
    auto* button = about->findChild<QPushButton*>("1");
    ok = button->text().toStdString();
    // The button's font has glyphs for the Chinese text, so it shows as text.
    okDrawable = QFontMetrics(button->font()).inFontUcs4(QString::fromUtf8("确").toUcs4()[0]) &&
                 QFontMetrics(button->font()).inFontUcs4(QString::fromUtf8("定").toUcs4()[0]);
    button->click();
  });
  // The expectations below rely on the box having been opened by F1 and closed by the timer before
  // this call returns.
  QTest::keyClick(window.Dialog(), Qt::Key_F1);
  EXPECT_EQ(caption, "About Tolvar Mobile Scanner Firmware Upgrade Utility");
  EXPECT_EQ(text, "Tolvar Mobile Scanner Firmware Upgrade Utility 3.1");
  EXPECT_EQ(ok, "确定");
  EXPECT_TRUE(okDrawable);
}

TEST(AboutBox, ItsControlsSitInItsDialogUnitsAndTheirTextsFit) {
  CAboutDlg about;
  const DialogUnits du(about.font());
  EXPECT_EQ(about.minimumSize(), about.maximumSize());
  // The box is 235 by 55 dialog units, by its own font.
  EXPECT_EQ(about.size(), du.Rect(0, 0, 235, 55).size());
  const auto* text = about.findChild<QLabel*>("about-text");
  const auto* ok = about.findChild<QPushButton*>("1");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(text->geometry(), du.Rect(40, 12, 132, 24));
  EXPECT_EQ(ok->geometry(), du.Rect(178, 7, 50, 16));
  // The name wraps within its field; the button shows its whole text.
  EXPECT_LE(text->heightForWidth(text->width()), text->height());
  EXPECT_LE(ok->fontMetrics().horizontalAdvance(ok->text()) + 8, ok->width());
  EXPECT_LE(ok->fontMetrics().height(), ok->height());
  // The label must end left of the button, or their texts would overlap.
  EXPECT_LE(text->geometry().right(), ok->geometry().left()) << "the name runs under the button";
}

// A long path keeps the file's name in view; the whole path is the tooltip.
TEST(QtWindowFileField, LongPathLosesItsMiddleAndTheTooltipHasItAll) {
  QtWindow window(MainDialogTemplate(), false);
  auto* field = qobject_cast<QLineEdit*>(window.Control(ControlId::FileField));
  // The 120 characters make the path far wider than the field.
  const std::string path = "/home/operator/firmware/releases/" + std::string(120, 'x') + "/KD6415_3.07.001.kvx";
  window.SetText(ControlId::FileField, path);
  const QString shown = field->text();
  EXPECT_TRUE(shown.endsWith("KD6415_3.07.001.kvx")) << shown.toStdString();
  EXPECT_TRUE(shown.startsWith("/home/")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();  // "…"
  // The elided text fits inside the field's content area.
  EXPECT_LE(field->fontMetrics().horizontalAdvance(shown), field->contentsRect().width());
  EXPECT_EQ(field->toolTip().toStdString(), path);
  EXPECT_EQ(window.GetText(ControlId::FileField), path);  // the program's state keeps it whole

  window.SetText(ControlId::FileField, "fw.kvx");  // a file in the program's folder
  EXPECT_EQ(field->text().toStdString(), "fw.kvx");
  // The tooltip is the whole path of the file, ending with its name.
  EXPECT_TRUE(field->toolTip().endsWith("/fw.kvx"));
}

// Assistive technology can call every control by a name, and Tab reaches
// every control the operator acts on.
TEST(QtWindowAccessibility, EveryControlHasANameAndTheInputsTakeTheFocus) {
  QtWindow window(MainDialogTemplate(), false);
  // Checks each direct child of the dialog, one by one.
  for (QWidget* w : window.Dialog()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    SCOPED_TRACE(w->objectName().toStdString() + " " + w->metaObject()->className());
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->text(QAccessible::Name).trimmed().isEmpty());
    const bool input = qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
                       qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w);
    if (input) {
      // Only input widgets must take the focus by Tab; labels and the bar need not.
      EXPECT_TRUE(w->focusPolicy() & Qt::TabFocus);
    }
  }
  EXPECT_EQ(QAccessible::queryAccessibleInterface(window.Control(ControlId::Browse))->text(QAccessible::Name),
            "Choose the firmware file");
  // The desktop file name set for the program is checked as well.
  EXPECT_EQ(QGuiApplication::desktopFileName(), "com.tolvar.ScannerUpgrade");
}

// The About box names the program's version that the caption names, beside
// the utility's own.
TEST(AboutBox, NamesTheVersionTheCaptionNames) {
  CAboutDlg about;
  const auto* version = about.findChild<QLabel*>("about-version");
  ASSERT_NE(version, nullptr);
  const std::string caption = kWindowCaption;
  // The version tag is the caption's last word, after its last space.
  const std::string tag = caption.substr(caption.rfind(' ') + 1);  // "v3.3"
  EXPECT_TRUE(Contains(version->text().toStdString(), tag)) << version->text().toStdString();
  EXPECT_LE(version->sizeHint().width(), version->width());
  // The version label ends inside the box.
  EXPECT_LE(version->geometry().bottom(), about.height());
  // Every direct child of the box has an accessible name.
  for (QWidget* w : about.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name).isEmpty())
        << w->objectName().toStdString();
  }
}

class WindowOnScanner : public ::testing::Test {
 protected:
  WindowRig rig;
  // Short ways to the FLASH button, the log pane's text and the bar's value.
  QPushButton* Flash() { return rig.Widget<QPushButton>(ControlId::Flash); }
  std::string Log() { return WidgetText(rig.window.Control(ControlId::LogPane)); }
  int Bar() { return rig.Widget<QProgressBar>(ControlId::ProgressBar)->value(); }
  // Presses FLASH and lets the window show the job's stages: the worker
  // waits while probing until the window shows it, then while sending once
  // `percent` of the block has gone.
  void WalkTo(int percent, const std::function<void()>& press = {}) {
    // The hold is set before FLASH is pressed, so the worker stops at probing and the window can
    // show that stage.
    rig.HoldAt(Probing);
    if (press) {
      press();
    } else {
      QTest::mouseClick(Flash(), Qt::LeftButton);
    }
    // The worker must be held and the log must show probing before the next hold is set.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.held && Contains(Log(), "Obtaining scanner data ...."); }, 30000))
        << Log();
    // The next hold stops the worker once `percent` of the block has been sent.
    rig.HoldAt(Sending, percent);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.held && Bar() >= percent; }, 30000)) << Log();
    EXPECT_TRUE(Contains(Log(), "data retrieved from device.\nSending data ....")) << Log();
  }
};

TEST_F(WindowOnScanner, FlashThenStop) {
  // Writes the firmware, connects the virtual scanner and starts the dialog; FLASH enabled shows
  // the readiness check passed.
  ASSERT_TRUE(rig.WriteFirmware());
  rig.Connect();
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(Flash()->isEnabled()) << Log();

  WalkTo(30);
  // While the job runs, FLASH reads STOP and the controls that could change the job are disabled.
  EXPECT_EQ(Flash()->text().toStdString(), "STOP");
  EXPECT_FALSE(rig.window.Control(ControlId::Exit)->isEnabled());
  EXPECT_FALSE(rig.window.Control(ControlId::Browse)->isEnabled());
  EXPECT_FALSE(rig.window.Control(ControlId::PortList)->isEnabled());

  QTest::mouseClick(Flash(), Qt::LeftButton);  // STOP
  EXPECT_TRUE(QTest::qWaitFor([&] { return Flash()->text() == "FLASH"; }, 5000));
  EXPECT_TRUE(Contains(Log(), "----- UPGRADE BREAK")) << Log();
  EXPECT_TRUE(rig.window.Control(ControlId::Exit)->isEnabled());
  EXPECT_TRUE(rig.window.Control(ControlId::Browse)->isEnabled());
  EXPECT_TRUE(rig.window.Control(ControlId::PortList)->isEnabled());
  EXPECT_TRUE(Flash()->isEnabled());
  // After the stop the monitor timer is no longer running.
  EXPECT_FALSE(rig.window.TimerRunning(kMonitorTimerId));
  // The scanner stored no block, since the job was stopped while sending.
  EXPECT_TRUE(rig.scanner->Blocks().empty());
}

TEST_F(WindowOnScanner, FullUpgradeByEnter) {
  ASSERT_TRUE(rig.WriteFirmware());
  rig.Connect();
  ASSERT_TRUE(rig.Start());
  EXPECT_EQ(rig.window.Dialog()->windowTitle().toStdString(), "Tolvar Mobile Scanner v3.3");
  EXPECT_TRUE(Contains(WidgetText(rig.window.Control(ControlId::DeviceInfo)), "KD6415"));
  ASSERT_TRUE(Flash()->isEnabled()) << Log();

  // Enter starts the job here, in place of a click on FLASH.
  WalkTo(50, [&] { QTest::keyClick(rig.window.Dialog(), Qt::Key_Return); });
  // Holds the worker once the scanner starts writing its flash, so the window's state at that
  // stage can be checked.
  rig.HoldAt(Configuring);
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.held && Contains(Log(), "100%!\nUpdating device"); }, 30000)) << Log();
  EXPECT_EQ(Bar(), 100);
  EXPECT_FALSE(Flash()->isEnabled());  // no STOP while the device writes its flash
  rig.Release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Contains(Log(), "Now firmware version: \t3.07.001"); }, 60000)) << Log();
  // A timer id of 0 means the job's timer is gone.
  EXPECT_TRUE(QTest::qWaitFor([&] { return rig.Job().timerId.load() == 0; }, 10000));
  // Lets the last queued changes reach the widgets.
  QTest::qWait(20);
  EXPECT_TRUE(Contains(Log(), "OK!\n\n==== Download completed successfully ===="));
  EXPECT_EQ(Bar(), 100);
  EXPECT_EQ(Flash()->text().toStdString(), "FLASH");
  EXPECT_FALSE(Flash()->isEnabled());  // until the next readiness check
  EXPECT_TRUE(rig.window.Control(ControlId::Exit)->isEnabled());
  // The scanner holds exactly one block, equal byte for byte to PatternBytes(60000, 7).
  ASSERT_EQ(rig.scanner->Blocks().size(), 1u);
  EXPECT_EQ(rig.scanner->Blocks()[0].data, test::PatternBytes(60000, 7));
  // The end of the log stays in view.
  QScrollBar* scroll = rig.Widget<QPlainTextEdit>(ControlId::LogPane)->verticalScrollBar();
  // The log pane's scroll bar is at its end.
  EXPECT_EQ(scroll->value(), scroll->maximum());
}

TEST_F(WindowOnScanner, FileFieldIsRedWhileTheFileIsForAnotherProduct) {
  // fw.kvx is written for KD5310, while the connected scanner is a KD6415 (the product the device
  // info showed in the full-upgrade test), so the field turns red and FLASH stays disabled.
  ASSERT_TRUE(rig.WriteFirmware("KD5310"));
  ASSERT_TRUE(test::PackageWriter()
                  .Block("appl", test::PatternBytes(1000, 8))
                  .Engine("KD6415")
                  .WriteTo(rig.folder.File("good.kvx")));
  rig.Connect();
  ASSERT_TRUE(rig.Start());
  QLineEdit* field = rig.Widget<QLineEdit>(ControlId::FileField);
  EXPECT_EQ(field->text().toStdString(), "fw.kvx");
  EXPECT_EQ(field->palette().color(QPalette::Text), QColor(255, 0, 0));
  EXPECT_FALSE(Flash()->isEnabled());

  // Browse is expected to take this path: the field then shows good.kvx, not red, and FLASH is
  // enabled.
  rig.chosen = rig.folder.File("good.kvx");
  QTest::mouseClick(rig.window.Control(ControlId::Browse), Qt::LeftButton);
  QTest::qWait(20);
  EXPECT_EQ(field->text().toStdString(), "good.kvx");
  EXPECT_NE(field->palette().color(QPalette::Text), QColor(255, 0, 0));
  EXPECT_TRUE(Flash()->isEnabled());
}

TEST_F(WindowOnScanner, BulkToSerialShowsTheFlagThatIdentificationSets) {
  // A USB virtual COM port answers at every rate, which sets the flag.
  rig.cfg.usbComPort = true;
  ASSERT_TRUE(rig.WriteFirmware());
  rig.Connect();
  ASSERT_TRUE(rig.Start());
  auto* box = rig.Widget<QCheckBox>(ControlId::BulkToSerial);
  // Identification set the flag to 1 and the check box shows it.
  EXPECT_EQ(rig.Job().bulkToSerial, 1);
  EXPECT_TRUE(box->isChecked());

  rig.window.Show(ControlId::BulkToSerial, true);  // as the readiness check does for some products
  // A click clears both the flag and the check box.
  QTest::mouseClick(box, Qt::LeftButton);
  EXPECT_EQ(rig.Job().bulkToSerial, 0);
  EXPECT_FALSE(box->isChecked());

  // Choosing the port identifies again, which sets the flag once more.
  emit rig.Widget<QComboBox>(ControlId::PortList)->activated(0);
  // Choosing a port again sets the flag back to 1.
  EXPECT_EQ(rig.Job().bulkToSerial, 1);
  EXPECT_TRUE(box->isChecked());
}

TEST_F(WindowOnScanner, ClosingDuringAJobAsksThenStopsItAndWaitsForTheWorker) {
  ASSERT_TRUE(rig.WriteFirmware());
  rig.Connect();
  ASSERT_TRUE(rig.Start());
  WalkTo(20);
  rig.lingerOnStop = true;

  std::string question;
  // "No" to the question keeps the window open and the job running.
  test::AnswerNextBox(QMessageBox::No, &question);
  rig.window.Dialog()->close();
  EXPECT_EQ(question, WithoutCr(kStopAndExitQuestion));
  EXPECT_FALSE(rig.window.IsClosed());
  EXPECT_TRUE(rig.window.Dialog()->isVisible());
  EXPECT_NE(WorkerExitCode(rig.Job()), kWorkerDone);  // the job goes on

  // "Yes" closes the window, and the close stops the job.
  test::AnswerNextBox(QMessageBox::Yes, nullptr);
  rig.window.Dialog()->close();
  EXPECT_TRUE(rig.window.IsClosed());
  EXPECT_FALSE(rig.window.Dialog()->isVisible());
  // Stopped, and no worker left that could still use the job or the window.
  EXPECT_FALSE(rig.Job().workerThread);
  EXPECT_TRUE(rig.Job().retiredWorkers.empty());
  EXPECT_EQ(rig.Job().timerId.load(), 0u);
  EXPECT_EQ(rig.window.GetText(ControlId::Flash), "FLASH");
  EXPECT_TRUE(rig.scanner->Blocks().empty());
}

}  // namespace
}  // namespace tolvar

namespace tolvar {
namespace {

// While the scanner writes its flash: a busy window whose bar names the stage
// and its limit, and a close request that waits for the writing.
TEST_F(WindowOnScanner, CloseWhileTheFlashIsWrittenWaitsForItAndTheBarSaysWhatGoesOn) {
  // The scanner takes 3000 ms to write its flash after the last block.
  rig.cfg.command.finalWaitMs = 3000;
  ASSERT_TRUE(rig.WriteFirmware());
  rig.Connect();
  ASSERT_TRUE(rig.Start());
  WalkTo(40);
  auto* bar = rig.Widget<QProgressBar>(ControlId::ProgressBar);
  EXPECT_TRUE(bar->isTextVisible());
  // While sending, the bar names the block and the percentage, separated by a middle dot.
  EXPECT_TRUE(Contains(bar->text().toStdString(), "Block 1 of 1 \u00b7 40%")) << bar->text().toStdString();

  rig.HoldAt(Configuring);
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.held && Contains(Log(), "100%!\nUpdating device"); }, 30000)) << Log();
  // Sent before the hold: the first tick of the writing.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Contains(bar->text().toStdString(), "writing the flash"); }, 5000))
      << bar->text().toStdString();
  // The bar also shows the limit for the writing, 0:30.
  EXPECT_TRUE(Contains(bar->text().toStdString(), "(limit 0:30)")) << bar->text().toStdString();
  EXPECT_EQ(rig.window.Dialog()->cursor().shape(), Qt::BusyCursor);

  std::string question;
  test::AnswerNextBox(QMessageBox::Yes, &question);  // would stop the job if one were asked
  rig.window.Dialog()->close();
  // Gives any message box time to appear; none does, so the question stays empty.
  QTest::qWait(100);
  EXPECT_EQ(question, "");
  EXPECT_FALSE(rig.window.IsClosed());
  EXPECT_TRUE(rig.window.Dialog()->isVisible());
  // The refusal is explained in the log, not in a box.
  EXPECT_TRUE(Contains(Log(), "The scanner is writing the flash now, which must not be interrupted")) << Log();

  rig.Release();
  // After the writing ends, the close that was refused before now goes through without a new
  // request.
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.window.IsClosed(); }, 60000)) << Log();
  ASSERT_EQ(rig.scanner->Blocks().size(), 1u);
  EXPECT_EQ(rig.scanner->Blocks()[0].data, test::PatternBytes(60000, 7));
  EXPECT_TRUE(Contains(Log(), "==== Download completed successfully ====")) << Log();
}

TEST_F(WindowOnScanner, ScannerInHidModeLeavesFlashDisabledAndSaysWhatToDo) {
  // A scanner in HID mode is set up before the start, so the readiness check sees it.
  rig.cfg.usbMode = sim::kUsbHid;
  ASSERT_TRUE(rig.WriteFirmware());
  rig.Connect();
  ASSERT_TRUE(rig.Start());
  EXPECT_FALSE(Flash()->isEnabled());
  // The log holds the HID mode text, followed directly by the advice.
  EXPECT_TRUE(Contains(Log(), WithoutCr(kHidModeText) + WithoutCr(kHidModeAdvice))) << Log();
  // Enter finds FLASH disabled, so no worker is started.
  QTest::keyClick(rig.window.Dialog(), Qt::Key_Return);
  QTest::qWait(50);
  EXPECT_FALSE(rig.Job().workerThread);
}

}  // namespace
}  // namespace tolvar
