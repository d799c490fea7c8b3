#pragma once
// Builds a dialog template as Qt widgets: the dialog's font and fixed size,
// and each control in its place, in dialog units of that font.
#include <QString>

#include <map>
#include <string>

#include "window/dialog_template.h"
#include "window/window.h"

class QDialog;
class QWidget;

namespace tolvar {

struct BuiltControl {
  QWidget* widget = nullptr;
  ControlKind kind = ControlKind::Label;
  bool multiLine = false;
};

// Gives `dialog` the template's font and size and creates the template's
// controls on it, with their texts, entries and visibility. Returns the
// controls that have an id, by id; each widget's object name is its id.
std::map<ControlId, BuiltControl> BuildControls(const DialogTemplate& dialog, QDialog& widget);

// The templates' and the program's texts are UTF-8.
QString FromText(const std::string& text);

// Shows `text` on a control of one line: a label, group box, button, the
// progress bar (its own line of text) or the file field (a path).
void ShowLineText(QWidget* widget, const std::string& text);

}  // namespace tolvar
