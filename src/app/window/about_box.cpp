/*
 * Builds the About box by hand. Every geometry is given in dialog units, which DialogUnits
 * converts through the dialog's font, so the layout grows and shrinks with that font.
 */
#include "app/window/about_box.h"

#include <QLabel>
#include <QPushButton>

#include "app/window/program_icon.h"
#include "chooser/dialog_units.h"

namespace tolvar {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(kAboutCaption));
  setWindowIcon(ProgramIcon());
  const QFont font = DialogFont("宋体", 9);
  setFont(font);
  // Places in dialog units, as the dialog resource gives them.
  const DialogUnits du(font);
  // The box has a fixed size of 235 by 55 dialog units; the operator cannot resize it.
  setFixedSize(du.Rect(0, 0, 235, 55).size());

  auto* icon = new QLabel(this);
  icon->setPixmap(ProgramIconPixmap(32));
  icon->setGeometry(du.Rect(11, 14, 20, 20));

  auto* text = new QLabel(QString::fromUtf8(kAboutText), this);
  text->setObjectName("about-text");
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The text area is 24 units high and wraps, so a longer text is clipped rather than growing the
  // box.
  text->setGeometry(du.Rect(40, 12, 132, 24));

  auto* version = new QLabel(QString::fromUtf8(kAboutProgramVersion), this);
  version->setObjectName("about-version");
  version->setTextFormat(Qt::PlainText);
  version->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  version->setGeometry(du.Rect(40, 38, 132, 10));

  auto* ok = new QPushButton(QString::fromUtf8(kAboutOk), this);
  ok->setObjectName("1");
  ok->setDefault(true);
  ok->setGeometry(du.Rect(178, 7, 50, 16));
  ok->setAccessibleName(QStringLiteral("OK"));
  icon->setAccessibleName(QStringLiteral("Tolvar Mobile Scanner"));
  // OK accepts the dialog, which ends the exec in ShowAbout.
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace tolvar
