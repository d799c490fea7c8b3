#include "chooser/dialog_units.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetrics>

namespace tolvar {
namespace {

// The base width is the letters' average advance rounded half up, not
// truncated and not the font's own average over all its glyphs.
TEST(DialogUnits, BaseWidthIsTheLettersAverageRoundedHalfUp) {
  struct Case {
    int lettersWidth;
    int baseX;
  } cases[] = {
      {364, 7},  // 7.0 a letter
      {344, 7},  // 6.6
      {389, 7},  // 7.48
      {390, 8},  // 7.5
      {415, 8},  // 7.98
      {312, 6},  // 6.0
  };
  for (const Case& c : cases) {
    const DialogUnits du = DialogUnits::FromLetters(c.lettersWidth, 14);
    EXPECT_EQ(du.BaseX(), c.baseX) << c.lettersWidth;
    EXPECT_EQ(du.BaseY(), 14);
  }
}

TEST(DialogUnits, UnitsAreAQuarterAcrossAndAnEighthDownRounded) {
  const DialogUnits du = DialogUnits::FromLetters(364, 14);  // base 7 x 14
  EXPECT_EQ(du.X(4), 7);
  EXPECT_EQ(du.X(1), 2);  // 1.75
  EXPECT_EQ(du.X(3), 5);  // 5.25
  EXPECT_EQ(du.X(235), 411);
  EXPECT_EQ(du.Y(8), 14);
  EXPECT_EQ(du.Y(1), 2);  // 1.75
  EXPECT_EQ(du.Y(3), 5);  // 5.25
  EXPECT_EQ(du.Y(55), 96);
  EXPECT_EQ(du.Rect(11, 14, 20, 20), QRect(19, 25, 35, 35));
}

// Controls that touch in the template touch on the screen: no gap and no
// overlap, wherever the rounding falls.
TEST(DialogUnits, RectanglesThatTouchInUnitsTouchInPixels) {
  for (int baseX : {6, 7, 8}) {
    const DialogUnits du = DialogUnits::FromLetters(baseX * 52, 13);
    for (int at = 0; at < 40; ++at) {
      for (int size = 1; size < 20; ++size) {
        const QRect first = du.Rect(at, at, size, size);
        const QRect next = du.Rect(at + size, at + size, 5, 5);
        ASSERT_EQ(first.right() + 1, next.left()) << baseX << " " << at << "+" << size;
        ASSERT_EQ(first.bottom() + 1, next.top()) << baseX << " " << at << "+" << size;
        ASSERT_GT(first.width(), 0);
      }
    }
  }
}

TEST(DialogUnits, DialogFontsStandInForTheTemplatesFonts) {
  EXPECT_TRUE(QFontInfo(DialogFont("Fixedsys", 9)).fixedPitch());
  EXPECT_EQ(DialogFont("Fixedsys", 9).pointSize(), 9);
  EXPECT_EQ(QFontInfo(DialogFont("宋体", 9)).family(), "WenQuanYi Micro Hei");
  EXPECT_EQ(DialogFont("Sans Serif", 8).family(), "Sans Serif");
  // On a fixed-pitch font every letter is as wide as the base width.
  const DialogUnits du(DialogFont("Fixedsys", 9));
  EXPECT_EQ(du.BaseX(), QFontMetrics(DialogFont("Fixedsys", 9)).horizontalAdvance('M'));
}

}  // namespace
}  // namespace tolvar
