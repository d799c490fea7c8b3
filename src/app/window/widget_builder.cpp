#include "app/window/widget_builder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include "chooser/dialog_units.h"
#include "platform/program_folder.h"

namespace tolvar {

namespace {

QWidget* MakeWidget(const ControlTemplate& ctrl, QDialog& parent) {
  const QString text = FromText(ctrl.text);
  switch (ctrl.kind) {
    case ControlKind::GroupBox:
      return new QGroupBox(text, &parent);
    case ControlKind::Label: {
      auto* label = new QLabel(text, &parent);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      return label;
    }
    case ControlKind::DropDownList: {
      auto* combo = new QComboBox(&parent);
      for (const std::string& entry : ctrl.entries) combo->addItem(FromText(entry));
      combo->setCurrentIndex(-1);
      return combo;
    }
    case ControlKind::CheckBox:
      return new QCheckBox(text, &parent);
    case ControlKind::RadioButton: {
      // Exclusive as the model's group is, so that assistive technology
      // sees radio buttons (the model's state is applied to both).
      return new QRadioButton(text, &parent);
    }
    case ControlKind::Edit:
      if (ctrl.multiLine) {
        auto* edit = new QPlainTextEdit(&parent);
        edit->setReadOnly(ctrl.readOnly);
        return edit;
      } else {
        auto* edit = new QLineEdit(text, &parent);
        edit->setReadOnly(ctrl.readOnly);
        return edit;
      }
    case ControlKind::PushButton:
    case ControlKind::DefaultPushButton: {
      auto* button = new QPushButton(text, &parent);
      button->setAutoDefault(true);
      button->setDefault(ctrl.kind == ControlKind::DefaultPushButton);
      return button;
    }
    case ControlKind::ProgressBar: {
      auto* bar = new QProgressBar(&parent);
      bar->setRange(0, 100);
      bar->setValue(0);
      bar->setTextVisible(false);
      return bar;
    }
  }
  return new QWidget(&parent);
}

}  // namespace

QString FromText(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::map<ControlId, BuiltControl> BuildControls(const DialogTemplate& dialog, QDialog& widget) {
  const QFont font = DialogFont(dialog.fontName, dialog.fontPoints);
  widget.setFont(font);
  const DialogUnits du(font);
  widget.setFixedSize(du.Rect(0, 0, dialog.width, dialog.height).size());

  std::map<ControlId, BuiltControl> built;
  for (const ControlTemplate& ctrl : dialog.controls) {
    QWidget* control = MakeWidget(ctrl, widget);
    QRect rect = du.Rect(ctrl.x, ctrl.y, ctrl.width, ctrl.height);
    if (ctrl.kind == ControlKind::DropDownList) {
      // The template gives the height of the opened list; the box itself is
      // as high as its font needs.
      rect.setHeight(control->sizeHint().height());
    }
    control->setGeometry(rect);
    control->setHidden(!ctrl.visible);
    if (!ctrl.accessibleName.empty()) control->setAccessibleName(FromText(ctrl.accessibleName));
    if (!ctrl.id) continue;
    control->setObjectName(QString::number(ToInt(*ctrl.id)));
    built[*ctrl.id] = BuiltControl{control, ctrl.kind, ctrl.multiLine};
  }
  return built;
}

void ShowLineText(QWidget* widget, const std::string& text) {
  const QString shown = FromText(text);
  if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(shown);
  if (auto* box = qobject_cast<QGroupBox*>(widget)) box->setTitle(shown);
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) button->setText(shown);
  if (auto* bar = qobject_cast<QProgressBar*>(widget)) {
    // Its own line: block, percentage, time left, or what the scanner does.
    // (Qt replaces only %p, %v and %m in it; the texts hold none.)
    bar->setFormat(shown);
    bar->setTextVisible(!shown.isEmpty());
    bar->setAccessibleDescription(shown);
  }
  if (auto* line = qobject_cast<QLineEdit*>(widget)) {
    // A long path loses its middle, so that the file's name stays in view;
    // the whole path is in the tooltip.
    const int room = line->contentsRect().width() - 2 * line->fontMetrics().averageCharWidth();
    line->setText(line->fontMetrics().elidedText(shown, Qt::ElideMiddle, room));
    line->setCursorPosition(0);
    const QString full = text.empty() ? QString() : FromText(FirmwareFilePath(text));
    line->setToolTip(full);
    line->setAccessibleDescription(full);
  }
}

}  // namespace tolvar
