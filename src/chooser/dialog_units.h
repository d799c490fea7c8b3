#pragma once
// Dialog units, the measure every Qt dialog of the program is laid out in:
// the main window, its About box and the chooser's preview pane. One unit is
// a quarter of the font's base width across and an eighth of its height
// down, so a dialog keeps its proportions with the font it is shown in.
#include <QFont>
#include <QRect>

#include <string>

namespace tolvar {

class DialogUnits {
 public:
  // Base units measured on `font`.
  explicit DialogUnits(const QFont& font);
  // Base units from the advance of the 52 letters A-Z a-z and the height.
  static DialogUnits FromLetters(int lettersWidth, int height);

  int BaseX() const { return baseX_; }
  int BaseY() const { return baseY_; }
  int X(int du) const;
  int Y(int du) const;
  // Edges are rounded, not sizes: rectangles that touch in dialog units
  // touch in pixels too.
  QRect Rect(int x, int y, int width, int height) const;

 private:
  DialogUnits(int baseX, int baseY) : baseX_(baseX), baseY_(baseY) {}
  int baseX_;
  int baseY_;
};

// The font that stands in for a dialog font of the platform the dialogs were
// drawn for: a fixed-width font for "Fixedsys", a CJK font for "宋体".
QFont DialogFont(const std::string& name, int points);

}  // namespace tolvar
