#include "chooser/firmware_chooser.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chooser_support.h"
#include "support/package_writer.h"
#include "support/temp_files.h"

namespace tolvar {
namespace {

using test::ListedCount;
using test::ListedItem;
using test::PackageWriter;
using test::PatternBytes;
using test::RunIdle;
using test::WaitForListed;

const char* kPackageSummary = "Version: V3.12.0\nRelease: 2024-05-17\nEngine: KD6415";
// kern, appl, boot come back with the boot entry first.
const char* kPackageDetail =
    "Product:\n  KD6415,KD6452(oCore)\nEspecial: field trial\nFileList:\n"
    "  0 -- Name:boot (50Bytes)\n  1 -- Name:appl (300Bytes)\n  2 -- Name:kern (100Bytes)";

PackageWriter SamplePackage() {
  PackageWriter w;
  w.Engine("KD6415").Version("V3.12.0").Release("2024-05-17").Especial("field trial").Product("KD6415,KD6452(oCore)");
  w.Block("kern", PatternBytes(100, 1)).Block("appl", PatternBytes(300, 2)).Block("boot", PatternBytes(50, 3));
  return w;
}

QString Summary(const CMyOpenDlg& d) { return d.Pane()->findChild<QPlainTextEdit*>("1003")->toPlainText(); }
QString Detail(const CMyOpenDlg& d) { return d.Pane()->findChild<QPlainTextEdit*>("1004")->toPlainText(); }
QPushButton* AllButton(const CMyOpenDlg& d) { return d.Pane()->findChild<QPushButton*>("1005"); }
QPushButton* CancelButton(const CMyOpenDlg& d) {
  return d.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel);
}
QRect GlobalRect(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

class Chooser : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }

  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    EXPECT_TRUE(test::SaveFileBytes(folder_.File(name), bytes));
    return folder_.File(name);
  }
  std::string WritePackage(const std::string& name, const PackageWriter& writer = SamplePackage()) {
    EXPECT_TRUE(writer.WriteTo(folder_.File(name)));
    return folder_.File(name);
  }
  void MakeFolder(const std::string& name) { ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder_.File(name)))); }

  // A shown chooser on `folder` whose list holds `listed` items.
  std::unique_ptr<CMyOpenDlg> Open(const std::string& folder, int listed) {
    auto dialog = std::make_unique<CMyOpenDlg>(&owner_);
    dialog->setDirectory(QString::fromStdString(folder));
    dialog->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    EXPECT_TRUE(WaitForListed(*dialog, listed)) << "listed " << ListedCount(*dialog) << " of " << listed;
    return dialog;
  }

  // Highlights a listed item the way the operator does: one click on it.
  static void Click(CMyOpenDlg& dialog, const QString& name) {
    const QModelIndex item = ListedItem(dialog, name);
    ASSERT_TRUE(item.isValid()) << name.toStdString();
    QAbstractItemView* list = dialog.FileList();
    list->scrollTo(item);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(item).center());
    ASSERT_EQ(list->currentIndex(), item);
  }

  test::ScratchFolder folder_;
  QWidget owner_;
};

TEST_F(Chooser, OpensForOneExistingFirmwareFile) {
  CMyOpenDlg dialog;
  EXPECT_EQ(dialog.windowTitle(), "Select firmware(*.bin;*.bin2;*.bin3;*.ue),Please!");
  EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
  EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptOpen);
  EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFile);
  const auto* types = dialog.findChild<QComboBox*>("fileTypeCombo");
  // The firmware filter first, and a second one for any file.
  ASSERT_EQ(types->count(), 2);
  EXPECT_EQ(types->itemText(0), "Firmware Files (*.bin;*.bin2;*.bin3;*.ue)");
  EXPECT_EQ(types->itemText(1), "All files (*)");
}

// The filter lists the four firmware types (in any letter case) and folders,
// and nothing else.
TEST_F(Chooser, ListsFoldersAndTheFourFirmwareTypes) {
  for (const char* name : {"a.bin", "b.bin2", "c.bin3", "d.ue", "E.BIN", "f.binx", "g.txt", "h.bin.old"})
    Write(name, {1, 2, 3});
  MakeFolder("older");
  auto dialog = Open(folder_.path(), 6);
  RunIdle();
  EXPECT_EQ(ListedCount(*dialog), 6);
  for (const char* name : {"a.bin", "b.bin2", "c.bin3", "d.ue", "E.BIN", "older"})
    EXPECT_TRUE(ListedItem(*dialog, name).isValid()) << name;
}

// Each case is highlighted after the package, so stale texts would show. A
// plain file shows its size and the products whose signature it carries; a
// damaged package and a folder show nothing.
TEST_F(Chooser, PreviewDescribesAPackageOrAPlainFileAndNothingElse) {
  WritePackage("fw.bin");
  Write("plain.bin2", PatternBytes(4096, 9));
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Release notes, line " + std::to_string(i) + "\r\n";
  Write("notes.ue", std::vector<uint8_t>(text.begin(), text.end()));
  std::vector<uint8_t> damaged = SamplePackage().Build();
  test::CorruptByte(damaged, 10);
  Write("damaged.bin3", damaged);
  MakeFolder("older");

  Write("kd5310.bin", {0x16, 0x00, 0x00, 0xEA, 1, 2, 3});
  struct Other {
    const char* name;
    QString summary, detail;
  } others[] = {
      {"plain.bin2", "Plain firmware file (not a package)\nSize: 4096 Bytes",
       "It carries no product's signature that the program knows."},
      {"kd5310.bin", "Plain firmware file (not a package)\nSize: 7 Bytes",
       "It carries the signature of:\n  KD5310, KD5342, KD5357, KD5374, KD5389, KD5368"},
      {"notes.ue", QString("Plain firmware file (not a package)\nSize: %1 Bytes").arg(text.size()),
       "It carries no product's signature that the program knows."},
      {"damaged.bin3", " ", ""},
      {"older", " ", ""},
  };
  auto dialog = Open(folder_.path(), 6);
  for (const Other& other : others) {
    Click(*dialog, "fw.bin");
    EXPECT_EQ(Summary(*dialog), kPackageSummary);
    EXPECT_EQ(Detail(*dialog), kPackageDetail);
    EXPECT_EQ(dialog->SelectedPath(), folder_.File("fw.bin"));

    Click(*dialog, other.name);
    EXPECT_EQ(Summary(*dialog), other.summary) << other.name;
    EXPECT_EQ(Detail(*dialog), other.detail) << other.name;
    EXPECT_EQ(dialog->SelectedPath(), folder_.File(other.name));
  }
}

TEST_F(Chooser, EnteringAnotherFolderBlanksThePreview) {
  MakeFolder("sub");
  WritePackage("sub/fw.ue");
  auto dialog = Open(folder_.File("sub"), 1);
  Click(*dialog, "fw.ue");
  ASSERT_EQ(Summary(*dialog), kPackageSummary);

  dialog->findChild<QToolButton*>("toParentButton")->click();
  EXPECT_EQ(dialog->directory().absolutePath().toStdString(), folder_.path());
  EXPECT_EQ(Summary(*dialog), " ");
  EXPECT_EQ(Detail(*dialog), "");
  EXPECT_EQ(dialog->SelectedPath(), folder_.path());
}

TEST_F(Chooser, PaneSitsBelowTheDialogsControlsAndFollowsCancelOnResize) {
  Write("fw.bin", {1});
  auto dialog = Open(folder_.path(), 1);
  const QWidget* pane = dialog->Pane();
  const QPushButton* all = AllButton(*dialog);
  const int allTop = all->y();
  for (QSize size : {QSize(), QSize(900, 700), QSize(640, 700), QSize(1200, 520)}) {
    if (size.isValid()) dialog->resize(size);
    RunIdle(20);
    const QRect cancel = GlobalRect(CancelButton(*dialog));
    const QRect allRect = GlobalRect(all);
    SCOPED_TRACE(testing::Message() << "dialog " << dialog->width() << "x" << dialog->height());
    EXPECT_EQ(allRect.left(), cancel.left());
    EXPECT_EQ(allRect.right(), cancel.right());
    EXPECT_EQ(allRect.height(), cancel.height());
    EXPECT_EQ(all->y(), allTop);
    for (const char* id : {"1003", "1004"}) {
      const auto* edit = pane->findChild<QWidget*>(id);
      EXPECT_EQ(GlobalRect(edit).right(), cancel.right()) << id;
      EXPECT_EQ(edit->x(), 0) << id;
    }
    const int paneTop = GlobalRect(pane).top();
    EXPECT_GE(paneTop, GlobalRect(dialog->FileList()).bottom());
    EXPECT_GE(paneTop, GlobalRect(dialog->findChild<QWidget*>("buttonBox")).bottom());
    EXPECT_GE(paneTop, GlobalRect(dialog->findChild<QWidget*>("fileTypeCombo")).bottom());
  }
}

// "All" picks listed items whose lower-cased path ends in ".bin"; with one
// selection allowed, the first of them in the list's order.
TEST_F(Chooser, AllIsEnabledForBinFilesAndHighlightsTheFirst) {
  struct Case {
    std::vector<const char*> files;
    const char* first;  // nullptr: nothing qualifies
  } cases[] = {
      {{"a.bin2", "b.bin3", "c.ue"}, nullptr},
      {{"c.ue", "Zeta.BIN", "alpha.bin"}, "alpha.bin"},
      {{"x.bin3", "FW.BIN"}, "FW.BIN"},
  };
  for (const Case& c : cases) {
    test::ScratchFolder folder;
    for (const char* name : c.files) {
      PackageWriter w = SamplePackage();
      w.Product(name);  // tells the packages apart in the preview
      ASSERT_TRUE(w.WriteTo(folder.File(name)));
    }
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder.File("sub"))));
    const int listed = static_cast<int>(c.files.size()) + 1;
    auto dialog = Open(folder.path(), listed);
    SCOPED_TRACE(c.first ? c.first : "none");
    RunIdle();
    QPushButton* all = AllButton(*dialog);
    EXPECT_EQ(all->isEnabled(), c.first != nullptr);

    dialog->OnAllButton();
    QAbstractItemView* list = dialog->FileList();
    EXPECT_EQ(dialog->focusWidget(), list);
    if (!c.first) {
      EXPECT_TRUE(list->selectionModel()->selectedIndexes().isEmpty());
      continue;
    }
    EXPECT_EQ(list->currentIndex(), ListedItem(*dialog, c.first));
    EXPECT_EQ(list->selectionModel()->selectedRows(), QModelIndexList{ListedItem(*dialog, c.first)});
    EXPECT_TRUE(Detail(*dialog).startsWith(QString("Product:\n  ") + c.first)) << Detail(*dialog).toStdString();
    EXPECT_EQ(dialog->selectedFiles(), QStringList{QString::fromStdString(folder.File(c.first))});
  }
}

// "All" follows what the list holds, whichever way that changes: another
// folder, or a file that appears in the folder shown or goes from it.
TEST_F(Chooser, AllFollowsTheListAsItChanges) {
  MakeFolder("sub");
  Write("sub/fw.bin", {1});
  auto dialog = Open(folder_.path(), 1);
  QPushButton* all = AllButton(*dialog);
  EXPECT_FALSE(all->isEnabled());

  dialog->setDirectory(QString::fromStdString(folder_.File("sub")));
  ASSERT_TRUE(WaitForListed(*dialog, 1));
  EXPECT_TRUE(all->isEnabled());

  // Back in a folder the list has seen before.
  dialog->setDirectory(QString::fromStdString(folder_.path()));
  ASSERT_TRUE(WaitForListed(*dialog, 1));
  RunIdle();
  EXPECT_FALSE(all->isEnabled());

  // A new firmware file in the folder shown enables it, and its removal
  // disables it again.
  const std::string late = Write("late.bin", {2});
  ASSERT_TRUE(WaitForListed(*dialog, 2));
  EXPECT_TRUE(all->isEnabled());
  ASSERT_TRUE(QFile::remove(QString::fromStdString(late)));
  ASSERT_TRUE(WaitForListed(*dialog, 1));
  EXPECT_FALSE(all->isEnabled());

  // The operator going up a folder by the dialog's own button.
  dialog->setDirectory(QString::fromStdString(folder_.File("sub")));
  ASSERT_TRUE(WaitForListed(*dialog, 1));
  RunIdle();
  ASSERT_TRUE(all->isEnabled());
  dialog->findChild<QToolButton*>("toParentButton")->click();
  ASSERT_TRUE(WaitForListed(*dialog, 1));
  RunIdle();
  EXPECT_FALSE(all->isEnabled());
}

// What Open takes is what the preview shows: a name typed into the file
// name field, over the highlighted item.
TEST_F(Chooser, PreviewFollowsATypedName) {
  WritePackage("fw.bin");
  Write("kd5310.bin", {0x16, 0x00, 0x00, 0xEA});
  auto dialog = Open(folder_.path(), 2);
  Click(*dialog, "fw.bin");
  ASSERT_EQ(Summary(*dialog), kPackageSummary);
  auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr);
  dialog->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  name->setFocus();  // the operator types into the field
  name->clear();
  QTest::keyClicks(name, "kd5310.bin");
  RunIdle();
  EXPECT_EQ(dialog->SelectedPath(), folder_.File("kd5310.bin"));
  EXPECT_TRUE(dialog->selectedFiles().contains(QString::fromStdString(folder_.File("kd5310.bin"))));
  EXPECT_TRUE(Summary(*dialog).startsWith("Plain firmware file")) << Summary(*dialog).toStdString();
}

// "All" leaves a highlighted item that qualifies as it is.
TEST_F(Chooser, AllKeepsAHighlightedItemThatQualifies) {
  for (const char* name : {"a.bin", "m.bin", "z.ue"}) WritePackage(name);
  auto dialog = Open(folder_.path(), 3);
  Click(*dialog, "m.bin");
  dialog->OnAllButton();
  EXPECT_EQ(dialog->FileList()->currentIndex(), ListedItem(*dialog, "m.bin"));
  EXPECT_EQ(dialog->selectedFiles(), QStringList{QString::fromStdString(folder_.File("m.bin"))});
  Click(*dialog, "z.ue");  // does not qualify: "All" takes the first that does
  dialog->OnAllButton();
  EXPECT_EQ(dialog->selectedFiles(), QStringList{QString::fromStdString(folder_.File("a.bin"))});
}

// The second filter lists every file.
TEST_F(Chooser, AllFilesFilterListsEveryFile) {
  for (const char* name : {"a.bin", "g.txt", "h.bin.old"}) Write(name, {1});
  auto dialog = Open(folder_.path(), 1);
  dialog->selectNameFilter("All files (*)");
  ASSERT_TRUE(WaitForListed(*dialog, 3));
  EXPECT_TRUE(ListedItem(*dialog, "g.txt").isValid());
}

// With nothing changing, the chooser leaves the loop asleep.
TEST_F(Chooser, AShownChooserDoesNotKeepTheLoopBusy) {
  Write("fw.bin", {1});
  auto dialog = Open(folder_.path(), 1);
  RunIdle(100);
  int wakeUps = 0;
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, &owner_,
                   [&] { ++wakeUps; });
  RunIdle(300);
  EXPECT_LT(wakeUps, 30) << wakeUps;
}

// Acts on the owner's chooser from inside its modal loop.
void WhenModal(QWidget& owner, std::function<void(CMyOpenDlg&)> act) {
  QTimer::singleShot(0, &owner, [&owner, act] {
    auto* dialog = owner.findChild<CMyOpenDlg*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isModal());
    act(*dialog);
  });
}

TEST_F(Chooser, ChooseFirmwareFileGivesTheAcceptedPathOrNothing) {
  const std::string package = WritePackage("fw.bin");
  WhenModal(owner_, [&](CMyOpenDlg& dialog) {
    dialog.setDirectory(QString::fromStdString(folder_.path()));
    dialog.selectFile(QString::fromStdString(package));
    dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Open)->click();
  });
  EXPECT_EQ(ChooseFirmwareFile(&owner_), package);

  WhenModal(owner_, [](CMyOpenDlg& dialog) { dialog.reject(); });
  EXPECT_EQ(ChooseFirmwareFile(&owner_), std::nullopt);
}

// The chooser opens where the file chosen before lies, with it selected and
// described.
TEST_F(Chooser, OpensInTheFolderOfTheCurrentFileWithItSelected) {
  MakeFolder("firmware");
  const std::string package = WritePackage("firmware/fw.bin");
  WritePackage("firmware/other.bin");
  std::string directory, preview;
  QStringList selected;
  WhenModal(owner_, [&](CMyOpenDlg& dialog) {
    WaitForListed(dialog, 2);
    RunIdle();
    directory = dialog.directory().absolutePath().toStdString();
    selected = dialog.selectedFiles();
    preview = Summary(dialog).toStdString();
    dialog.reject();
  });
  EXPECT_EQ(ChooseFirmwareFile(&owner_, package), std::nullopt);
  EXPECT_EQ(directory, folder_.File("firmware"));
  EXPECT_EQ(selected, QStringList{QString::fromStdString(package)});
  EXPECT_EQ(preview, kPackageSummary);
}

}  // namespace
}  // namespace tolvar
