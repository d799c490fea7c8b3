#include "app/window/about_box.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

#include "app/window/program_icon.h"
#include "app/window/qt_window.h"

namespace tolvar {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(kAboutCaption));
  setWindowIcon(ProgramIcon());
  const QFont font = DialogFont("宋体", 9);
  setFont(font);
  const QFontMetrics metrics(font);
  // Places in dialog units, as the dialog resource gives them.
  setFixedSize(DialogUnitsToPixels(0, 0, 235, 55, metrics).size());

  auto* icon = new QLabel(this);
  icon->setPixmap(ProgramIconPixmap(32));
  icon->setGeometry(DialogUnitsToPixels(11, 14, 20, 20, metrics));

  auto* text = new QLabel(QString::fromUtf8(kAboutText), this);
  text->setObjectName("about-text");
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text->setGeometry(DialogUnitsToPixels(40, 12, 132, 24, metrics));

  auto* ok = new QPushButton(QString::fromUtf8(kAboutOk), this);
  ok->setObjectName("1");
  ok->setDefault(true);
  ok->setGeometry(DialogUnitsToPixels(178, 7, 50, 16, metrics));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace tolvar
