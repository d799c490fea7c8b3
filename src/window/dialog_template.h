#pragma once
// A dialog as its resource describes it: the controls with their ids, kinds,
// texts and places in dialog units. Every window implementation builds its
// controls from such a template, so they all start in the same state.
#include <optional>
#include <string>
#include <vector>

#include "window/window.h"

namespace tolvar {

enum class ControlKind {
  GroupBox,
  Label,
  DropDownList,
  CheckBox,     // toggles itself when clicked
  RadioButton,  // checks itself and clears the others of its group
  Edit,
  PushButton,
  DefaultPushButton,
  ProgressBar,
};

struct ControlTemplate {
  std::optional<ControlId> id;  // none for a control the program never addresses
  ControlKind kind = ControlKind::Label;
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;  // dialog units
  bool visible = true;
  bool multiLine = false;
  bool readOnly = false;
  int group = 0;  // radio buttons of one group exclude each other
  std::vector<std::string> entries;  // initial list entries
  // What assistive technology calls it; "" for its text (a button, a label).
  std::string accessibleName;
};

struct DialogTemplate {
  std::string caption;
  int width = 0, height = 0;  // dialog units
  std::string fontName;
  int fontPoints = 0;
  std::vector<ControlTemplate> controls;

  const ControlTemplate* Find(ControlId id) const {
    for (const ControlTemplate& c : controls) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }
};

}  // namespace tolvar
