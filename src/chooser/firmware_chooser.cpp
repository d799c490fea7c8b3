#include "chooser/firmware_chooser.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <algorithm>

#include "chooser/dialog_units.h"
#include "package/plain_signature.h"
#include "platform/program_folder.h"

namespace tolvar {

namespace {

// Qt splits a filter's patterns on blanks only, so the dialog gets the four
// patterns in that form and the type list shows the filter's own text.
constexpr const char* kQtFilter = "Firmware Files (*.bin *.bin2 *.bin3 *.ue)";

// The pane's font: a sans 8 pt face, as the pane was laid out for.
QFont PaneFont() {
  QFont font(QStringLiteral("Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  return font;
}

// The preview texts carry CR LF line ends; the edit wants plain line feeds.
QString DisplayText(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()))
      .replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// "All" picks the items whose lower-cased path ends in ".bin".
bool QualifiesForAll(const QString& path) { return path.toLower().endsWith(QStringLiteral(".bin")); }

}  // namespace

// The pane: a child dialog of fixed layout under the file dialog's controls.
class CMyOpenDlg::PreviewPane : public QWidget {
 public:
  PreviewPane(CMyOpenDlg& dialog, QSize templateSize)
      : QWidget(&dialog), dialog_(dialog), templateSize_(templateSize) {}
  QSize sizeHint() const override { return templateSize_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    dialog_.OnSize();
  }

 private:
  CMyOpenDlg& dialog_;
  QSize templateSize_;
};

CMyOpenDlg::CMyOpenDlg(QWidget* owner) : QFileDialog(owner) {
  setOption(DontUseNativeDialog);
  // Qt's own dialog has no read-only check box to hide.
  setWindowTitle(QString::fromLatin1(kChooserTitle));
  setAcceptMode(AcceptOpen);
  setFileMode(ExistingFile);
  setViewMode(List);
  setNameFilters({QString::fromLatin1(kQtFilter), QString::fromLatin1(kAllFilesFilter)});
  if (auto* types = findChild<QComboBox*>(QStringLiteral("fileTypeCombo")))
    types->setItemText(0, QString::fromLatin1(kChooserFilter));
  BuildPane();
  FollowChanges();
}

void CMyOpenDlg::BuildPane() {
  const QFont font = PaneFont();
  const DialogUnits du(font);
  pane_ = new PreviewPane(*this, du.Rect(0, 0, 291, 121).size());
  pane_->setObjectName(QString::number(kPaneTemplateId));
  pane_->setFont(font);
  pane_->setMinimumSize(pane_->sizeHint());
  pane_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

  auto label = [&](const char* text, QRect rect) {
    auto* l = new QLabel(QString::fromLatin1(text), pane_);
    // Never narrower than its text, whatever the face's widths.
    rect.setWidth(std::max(rect.width(), l->sizeHint().width()));
    l->setGeometry(rect);
  };
  auto edit = [&](int id, QRect rect) {
    auto* e = new QPlainTextEdit(pane_);
    e->setObjectName(QString::number(id));
    e->setReadOnly(true);
    e->setLineWrapMode(QPlainTextEdit::NoWrap);
    e->setGeometry(rect);
    return e;
  };
  label("Firmware's information:", du.Rect(1, 6, 85, 8));
  summaryEdit_ = edit(kSummaryEditId, du.Rect(0, 16, 287, 31));
  label("List for compatible product:", du.Rect(3, 47, 103, 8));
  detailEdit_ = edit(kDetailEditId, du.Rect(0, 56, 288, 65));
  allButton_ = new QPushButton(QStringLiteral("All"), pane_);
  allButton_->setObjectName(QString::number(kAllButtonId));
  allButton_->setGeometry(du.Rect(243, 1, 48, 15));

  // Below everything the dialog has, across its whole width.
  if (auto* grid = qobject_cast<QGridLayout*>(layout()))
    grid->addWidget(pane_, grid->rowCount(), 0, 1, grid->columnCount());
  // The dialog's layout may place the button box after the pane has been
  // resized, so moves of Cancel and of its box realign the pane too.
  if (auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))) {
    cancelButton_ = buttons->button(QDialogButtonBox::Cancel);
    if (cancelButton_) {
      buttons->installEventFilter(this);
      cancelButton_->installEventFilter(this);
    }
  }
}

void CMyOpenDlg::FollowChanges() {
  connect(allButton_, &QPushButton::clicked, this, &CMyOpenDlg::OnAllButton);
  // A new highlight, folder or type changes what the preview describes, and
  // the folder or the type what the list holds.
  for (auto signal : {&QFileDialog::currentChanged, &QFileDialog::directoryEntered, &QFileDialog::filterSelected}) {
    connect(this, signal, this, [this] {
      RefreshPreview();
      OnUpdateAllButton();
    });
  }
  // A name typed into the file name field is what Open takes.
  if (auto* name = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
    connect(name, &QLineEdit::textEdited, this, [this] { RefreshPreview(); });
  }
  // A folder fills in after it is entered, and files come and go in it.
  QAbstractItemView* list = FileList();
  if (!list) return;
  // The selection is what Open takes; it changes after the highlight does.
  connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { RefreshPreview(); });
  QAbstractItemModel* model = list->model();
  connect(model, &QAbstractItemModel::rowsInserted, this, &CMyOpenDlg::OnUpdateAllButton);
  connect(model, &QAbstractItemModel::rowsRemoved, this, &CMyOpenDlg::OnUpdateAllButton);
  connect(model, &QAbstractItemModel::modelReset, this, &CMyOpenDlg::OnUpdateAllButton);
  connect(model, &QAbstractItemModel::layoutChanged, this, &CMyOpenDlg::OnUpdateAllButton);
  if (auto* files = qobject_cast<QFileSystemModel*>(model))
    connect(files, &QFileSystemModel::directoryLoaded, this, &CMyOpenDlg::OnUpdateAllButton);
}

int CMyOpenDlg::DoModal() { return exec(); }

QAbstractItemView* CMyOpenDlg::FileList() const {
  return findChild<QAbstractItemView*>(viewMode() == Detail ? QStringLiteral("treeView")
                                                            : QStringLiteral("listView"));
}

QString CMyOpenDlg::CurrentPath() const {
  if (QAbstractItemView* list = FileList()) {
    const QModelIndex current = list->currentIndex();
    if (current.isValid() && current.parent() == list->rootIndex())
      return current.data(QFileSystemModel::FilePathRole).toString();
  }
  return directory().absolutePath();
}

QString CMyOpenDlg::PathOpenTakes() const {
  // The file among them; a name typed for no file takes nothing.
  for (const QString& file : selectedFiles()) {
    if (QFileInfo(file).isFile()) return file;
  }
  return CurrentPath();
}

void CMyOpenDlg::RefreshPreview() {
  selectedPath_ = QFile::encodeName(PathOpenTakes()).toStdString();
  summary_.clear();
  detail_.clear();
  const int read = ReadFirmwarePackage(selectedPath_.c_str(), &trailer_);
  uint32_t word = 0;
  if (read == 1) {
    DescribePackage(trailer_, summary_, detail_);
  } else if (read == 0 && !IsPackage(trailer_) && ReadFirstWord(selectedPath_, word)) {
    DescribePlainFile(trailer_.entries[0].size, word, summary_, detail_);
  } else {
    summary_.push_back(' ');  // a single blank, the detail stays empty
  }
  summaryEdit_->setPlainText(DisplayText(summary_));
  detailEdit_->setPlainText(DisplayText(detail_));
}

void CMyOpenDlg::OnAllButton() {
  QAbstractItemView* list = FileList();
  if (!list) return;
  const QAbstractItemModel* model = list->model();
  const QModelIndex root = list->rootIndex();
  // A highlighted item that qualifies is the operator's choice already.
  const QModelIndex current = list->currentIndex();
  if (current.isValid() && list->selectionModel()->isSelected(current) &&
      QualifiesForAll(current.data(QFileSystemModel::FilePathRole).toString())) {
    list->setFocus();
    return;
  }
  // One selection only: the first item that qualifies.
  for (int row = 0; row < model->rowCount(root); ++row) {
    const QModelIndex item = model->index(row, 0, root);
    if (QualifiesForAll(item.data(QFileSystemModel::FilePathRole).toString())) {
      list->selectionModel()->setCurrentIndex(item,
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      break;
    }
  }
  list->setFocus();
}

void CMyOpenDlg::OnUpdateAllButton() {
  bool any = false;
  if (QAbstractItemView* list = FileList()) {
    const QAbstractItemModel* model = list->model();
    const QModelIndex root = list->rootIndex();
    for (int row = 0; row < model->rowCount(root) && !any; ++row)
      any = QualifiesForAll(model->index(row, 0, root).data(QFileSystemModel::FilePathRole).toString());
  }
  allButton_->setEnabled(any);
}

void CMyOpenDlg::OnSize() {
  if (!cancelButton_ || !allButton_) return;
  // Through global coordinates: the button sits inside the button box.
  const QRect c(pane_->mapFromGlobal(cancelButton_->mapToGlobal(QPoint(0, 0))), cancelButton_->size());
  allButton_->setGeometry(c.left(), allButton_->y(), c.width(), c.height());
  for (QWidget* edit : {static_cast<QWidget*>(summaryEdit_), static_cast<QWidget*>(detailEdit_)})
    edit->setGeometry(edit->x(), edit->y(), c.left() + c.width() - edit->x(), edit->height());
}

bool CMyOpenDlg::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == cancelButton_ || (cancelButton_ && watched == cancelButton_->parent())) &&
      (event->type() == QEvent::Move || event->type() == QEvent::Resize))
    OnSize();
  return QFileDialog::eventFilter(watched, event);
}

void CMyOpenDlg::showEvent(QShowEvent* event) {
  QFileDialog::showEvent(event);
  OnSize();
  // Like a dialog that has just opened on its folder.
  RefreshPreview();
  OnUpdateAllButton();
}

std::optional<std::string> ChooseFirmwareFile(QWidget* owner, const std::string& current) {
  CMyOpenDlg dialog(owner);
  if (!current.empty()) {
    // The file chosen before (a bare name lies in the program's folder).
    const QFileInfo file(QFile::decodeName(FirmwareFilePath(current).c_str()));
    if (file.absoluteDir().exists()) dialog.setDirectory(file.absolutePath());
    if (file.isFile()) dialog.selectFile(file.absoluteFilePath());
  }
  if (dialog.DoModal() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return QFile::encodeName(files.front()).toStdString();
}

}  // namespace tolvar
