// Writes a PNG of the chooser showing a folder of firmware files with a
// package highlighted: chooser_screenshot <file.png>
#include <QApplication>
#include <QDir>
#include <QPixmap>

#include <cstdio>

#include "chooser_support.h"
#include "support/package_writer.h"
#include "support/temp_files.h"

using tolvar::CMyOpenDlg;
using tolvar::test::PackageWriter;
using tolvar::test::PatternBytes;

// Takes exactly one argument, the PNG path. Any other count prints the usage and exits with 2,
// while a failed write, listing or save exits with 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: chooser_screenshot <file.png>\n");
    return 2;
  }
  // Qt's settings are sent to the config folder before QApplication exists, so the file dialog
  // starts from no saved folder or view. The sample files shown go in the other folder.
  tolvar::test::ScratchFolder config, folder;
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path()));
  QApplication app(argc, argv);

  PackageWriter package;
  package.Engine("KD6415").Version("V3.12.0").Release("2024-05-17").Especial("field trial");
  package.Product("KD6415, KD6415-HC, KD6452(oCore), KD6452-BT(oCore)");
  package.Block("kern", PatternBytes(20'480, 1)).Block("appl", PatternBytes(61'440, 2));
  package.Block("boot", PatternBytes(8'192, 3)).Block("flah", PatternBytes(4'096, 4), 0x80000);
  const char* highlighted = "KD6415_V3.12.0.bin";
  // The && chain stops at the first failed write. A full run leaves four entries for the chooser
  // to list: three files and the archive folder.
  bool written = package.WriteTo(folder.File(highlighted)) &&
                 tolvar::test::SaveFileBytes(folder.File("KD5310_V2.04.bin2"), PatternBytes(4'096, 5)) &&
                 tolvar::test::SaveFileBytes(folder.File("KH47_V1.10.ue"), PatternBytes(2'048, 6)) &&
                 QDir().mkpath(QString::fromStdString(folder.File("archive")));
  if (!written) {
    std::fprintf(stderr, "cannot write the sample files under %s\n", folder.path().c_str());
    return 1;
  }

  QWidget owner;
  CMyOpenDlg dialog(&owner);
  dialog.setDirectory(QString::fromStdString(folder.path()));
  dialog.resize(760, 600);
  dialog.show();
  // Grabbing only after the window is exposed and all four entries are listed keeps the picture
  // from showing an empty or half-filled view.
  if (!QTest::qWaitForWindowExposed(&dialog) || !tolvar::test::WaitForListed(dialog, 4)) {
    std::fprintf(stderr, "the chooser did not list the sample folder\n");
    return 1;
  }
  dialog.FileList()->setCurrentIndex(tolvar::test::ListedItem(dialog, highlighted));
  // Gives the view time to paint the newly current item before the widget is grabbed.
  tolvar::test::RunIdle(200);
  if (!dialog.grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  // The path is printed only after the save succeeds.
  std::printf("%s\n", argv[1]);
  return 0;
}
