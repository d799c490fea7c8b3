#pragma once
// The firmware chooser: Qt's own open-file dialog with a preview pane below
// its controls that describes the highlighted firmware package.
#include <QEvent>
#include <QFileDialog>
#include <QMetaObject>

#include <optional>
#include <string>

#include "chooser/event_hook_chain.h"
#include "package/package.h"

class QAbstractItemView;
class QPlainTextEdit;
class QPushButton;

namespace tolvar {

// Shows the chooser modally over `owner` (may be null). The chosen file's
// path, or nothing when the operator cancels.
std::optional<std::string> ChooseFirmwareFile(QWidget* owner);

constexpr const char* kChooserTitle = "Select firmware(*.bin;*.bin2;*.bin3;*.ue),Please!";
constexpr const char* kChooserFilter = "Firmware Files (*.bin;*.bin2;*.bin3;*.ue)";

// Control ids of the preview pane; each is the control's object name.
constexpr int kPaneTemplateId = 132;
constexpr int kSummaryEditId = 1003;
constexpr int kDetailEditId = 1004;
constexpr int kAllButtonId = 1005;

// What reaches the pane: a click of one of its controls (the control's id)
// or a change notification of the dialog, sent to the pane like the
// messages a dialog's child window receives.
enum class PaneNotice { SelectionChanged, FolderChanged, TypeChanged, ListChanged };

class PaneCommandEvent : public QEvent {
 public:
  static constexpr Type kType = Type(QEvent::User + 1);
  explicit PaneCommandEvent(int id) : QEvent(kType), id(id) {}
  int id;
};

class PaneNotifyEvent : public QEvent {
 public:
  static constexpr Type kType = Type(QEvent::User + 2);
  explicit PaneNotifyEvent(PaneNotice notice) : QEvent(kType), notice(notice) {}
  PaneNotice notice;
};

// Sent to the owner window whenever the GUI thread is about to wait for
// events while the chooser is shown.
class EnterIdleEvent : public QEvent {
 public:
  static constexpr Type kType = Type(QEvent::User + 3);
  explicit EnterIdleEvent(QWidget* dialog) : QEvent(kType), dialog(dialog) {}
  QWidget* dialog;
};

class CMyOpenDlg;

// On the pane: any click or notification means the pane's controls may need
// an update.
class CFileDialogHook : public CSubclassWnd {
 public:
  explicit CFileDialogHook(CMyOpenDlg& dialog) : dialog_(dialog) {}

 protected:
  bool OnHookedMessage(QObject* window, QEvent* event) override;

 private:
  CMyOpenDlg& dialog_;
};

// On the owner: when the chooser's loop goes idle and an update is due,
// update the pane's controls.
class CFileDialogOwnerHook : public CSubclassWnd {
 public:
  explicit CFileDialogOwnerHook(CMyOpenDlg& dialog) : dialog_(dialog) {}

 protected:
  bool OnHookedMessage(QObject* window, QEvent* event) override;

 private:
  CMyOpenDlg& dialog_;
};

class CMyOpenDlg : public QFileDialog {
 public:
  explicit CMyOpenDlg(QWidget* owner = nullptr);
  ~CMyOpenDlg() override;

  // Runs the dialog modally: QDialog::Accepted or QDialog::Rejected.
  int DoModal();

  // Reads the highlighted file and shows what it is in 1003 and 1004.
  void RefreshPreview();
  // "All": highlights the first listed item whose lower-cased path ends in
  // ".bin" (one selection only) and gives the file list the focus.
  void OnAllButton();
  // Enables "All" exactly when some listed item qualifies for it.
  void OnUpdateAllButton();
  // The update pass over the pane's controls that have an update handler.
  void UpdateDialogControls();
  // Places "All" and the fields' right edges by the Cancel button.
  void OnSize();

  QWidget* Pane() const { return pane_; }
  // The file list the operator sees (list or detail view).
  QAbstractItemView* FileList() const;
  // The highlighted item's full path, or the folder when nothing is.
  QString CurrentPath() const;
  const std::string& SelectedPath() const { return selectedPath_; }
  bool UpdatePending() const { return needsUpdate_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  friend class CFileDialogHook;
  friend class CFileDialogOwnerHook;
  class PreviewPane;

  void OnInitDialog();
  void BuildPane();
  void Notify(PaneNotice notice);
  void OnPaneEvent(QEvent* event);
  void SendEnterIdle();

  QWidget* pane_ = nullptr;
  QPlainTextEdit* summaryEdit_ = nullptr;
  QPlainTextEdit* detailEdit_ = nullptr;
  QPushButton* allButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  std::string selectedPath_;
  PackageTrailer trailer_{};
  std::string summary_;
  std::string detail_;
  CFileDialogHook paneHook_{*this};
  CFileDialogOwnerHook ownerHook_{*this};
  QWidget* owner_ = nullptr;  // the window the owner hook is on
  bool needsUpdate_ = false;
  QMetaObject::Connection idleConnection_;
};

}  // namespace tolvar
