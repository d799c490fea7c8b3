/*
 * Turns dialog units into pixels for a font. The base width is the average advance of the 52 Latin
 * letters, rounded half up, and the base height is the font's line height; coordinates scale by a
 * quarter and an eighth of these. DialogFont maps two face names to Qt substitutes.
 */
#include "chooser/dialog_units.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>

namespace tolvar {

namespace {

// Rounds to nearest, halves up, for non-negative inputs; MulDiv(10, 7, 4) = (70 + 2) / 4 = 18.
int MulDiv(int value, int numerator, int denominator) {
  return (value * numerator + denominator / 2) / denominator;
}

int LettersWidth(const QFontMetrics& metrics) {
  return metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
}

}  // namespace

DialogUnits::DialogUnits(const QFont& font)
    : DialogUnits(FromLetters(LettersWidth(QFontMetrics(font)), QFontMetrics(font).height())) {}

// Equals lettersWidth / 52 rounded half up: 390 gives 390 / 26 = 15, then (15 + 1) / 2 = 8.
DialogUnits DialogUnits::FromLetters(int lettersWidth, int height) {
  // The letters' average width, rounded half up. A font's own average width
  // counts every glyph it has; a CJK font's comes out wider than its letters.
  return DialogUnits((lettersWidth / 26 + 1) / 2, height);
}

int DialogUnits::X(int du) const { return MulDiv(du, baseX_, 4); }

int DialogUnits::Y(int du) const { return MulDiv(du, baseY_, 8); }

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
  // Inclusive corners; baseX 7, x 3, width 5 give left 5, right X(8) - 1 = 13.
  return QRect(QPoint(X(x), Y(y)), QPoint(X(x + width) - 1, Y(y + height) - 1));
}

QFont DialogFont(const std::string& name, int points) {
  QFont font;
  if (name == "Fixedsys") {
    font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setFamilies({"DejaVu Sans Mono", font.family()});
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
  } else if (name == "宋体") {
    font.setFamilies({"WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Noto Sans CJK SC"});
  } else {
    font.setFamily(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  }
  font.setPointSize(points);
  return font;
}

}  // namespace tolvar
