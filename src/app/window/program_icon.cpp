#include "app/window/program_icon.h"

#include <QGuiApplication>
#include <QPainter>
#include <QSvgRenderer>

namespace tolvar {

namespace {
constexpr const char* kIconResource = ":/icons/com.tolvar.ScannerUpgrade.svg";
}  // namespace

QPixmap ProgramIconPixmap(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer{QString::fromLatin1(kIconResource)};
  if (renderer.isValid()) {
    QPainter painter(&pixmap);
    renderer.render(&painter);
  }
  return pixmap;
}

QIcon ProgramIcon() {
  // Drawn at the sizes window managers ask for, so that no icon engine
  // plugin is needed at run time.
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(ProgramIconPixmap(size));
  return icon;
}

void SetDesktopIdentity() { QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopEntryId)); }

}  // namespace tolvar
