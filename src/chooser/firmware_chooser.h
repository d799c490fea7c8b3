#pragma once
// The firmware chooser: Qt's own open-file dialog with a preview pane below
// its controls that describes the highlighted firmware package.
#include <QFileDialog>

#include <optional>
#include <string>

#include "package/package.h"

class QAbstractItemView;
class QPlainTextEdit;
class QPushButton;

namespace tolvar {

// Shows the chooser modally over `owner` (may be null), in the folder of
// `current` (the file chosen before, as the settings keep it) with that file
// selected. The chosen file's path, or nothing when the operator cancels.
std::optional<std::string> ChooseFirmwareFile(QWidget* owner, const std::string& current = {});

constexpr const char* kChooserTitle = "Select firmware(*.bin;*.bin2;*.bin3;*.ue),Please!";
constexpr const char* kChooserFilter = "Firmware Files (*.bin;*.bin2;*.bin3;*.ue)";
constexpr const char* kAllFilesFilter = "All files (*)";

// Control ids of the preview pane; each is the control's object name.
constexpr int kPaneTemplateId = 132;
constexpr int kSummaryEditId = 1003;
constexpr int kDetailEditId = 1004;
constexpr int kAllButtonId = 1005;

class CMyOpenDlg : public QFileDialog {
 public:
  explicit CMyOpenDlg(QWidget* owner = nullptr);

  // Runs the dialog modally: QDialog::Accepted or QDialog::Rejected.
  int DoModal();

  // Reads the file that Open would take and shows what it is in 1003 and
  // 1004: a package's trailer, a plain file's size and signature.
  void RefreshPreview();
  // "All": unless the highlighted item already qualifies, highlights the
  // first listed item whose lower-cased path ends in ".bin" (one selection
  // only); then gives the file list the focus.
  void OnAllButton();
  // Enables "All" exactly when some listed item qualifies for it.
  void OnUpdateAllButton();
  // Places "All" and the fields' right edges by the Cancel button.
  void OnSize();

  QWidget* Pane() const { return pane_; }
  // The file list the operator sees (list or detail view).
  QAbstractItemView* FileList() const;
  // The highlighted item's full path, or the folder when nothing is.
  QString CurrentPath() const;
  // What Open would take: the typed name or the selected item, else the
  // highlighted item (or the folder).
  QString PathOpenTakes() const;
  const std::string& SelectedPath() const { return selectedPath_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  class PreviewPane;

  void BuildPane();
  // What the operator sees change (highlight, folder, type, the list's
  // items) goes straight to the pane's controls.
  void FollowChanges();

  QWidget* pane_ = nullptr;
  QPlainTextEdit* summaryEdit_ = nullptr;
  QPlainTextEdit* detailEdit_ = nullptr;
  QPushButton* allButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  std::string selectedPath_;
  PackageTrailer trailer_{};
  std::string summary_;
  std::string detail_;
};

}  // namespace tolvar
