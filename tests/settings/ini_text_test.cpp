/*
 * Tests IniText, which holds CR LF text with an index of its sections. SetText loads the text and
 * leaves the index empty, and IndexSections builds it again from every bracket pair. FindSection,
 * FindKey, ReadRawValue, ReadString and ReadInteger do their lookups through that index.
 * WriteValue and WriteHexValue edit the text in place, add sections and keys, and fold long values
 * with backslash continuations, and the index they keep must equal one built afresh from the
 * result. Most tests run a table of cases and tag each failure with its input.
 */
#include "settings/ini_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "line_lengths.h"

namespace tolvar {
namespace {

using ::testing::ElementsAre;

// Lookups go through the section index, and SetText leaves it empty, so every helper text is
// indexed right after it is set.
IniText Indexed(const std::string& text) {
  IniText ini;
  EXPECT_TRUE(ini.SetText(text));
  ini.IndexSections();
  return ini;
}

// Mirrors one index entry by name, start offset and length so that whole vectors compare at once.
// PrintTo lets gtest show them in a failure.
struct Section {
  std::string name;
  int64_t start;
  int64_t length;
  bool operator==(const Section&) const = default;
};
void PrintTo(const Section& s, std::ostream* os) {
  *os << "{\"" << s.name << "\", " << s.start << ", " << s.length << "}";
}

std::vector<Section> SectionsOf(const IniText& ini) {
  std::vector<Section> out;
  const SectionIndex& index = ini.Sections();
  for (int i = 0; i < index.Count(); ++i) {
    out.push_back({std::string(index.Name(i)), index.Start(i), index.Length(i)});
  }
  return out;
}

// The physical lines of `key`'s line in `text`, continuation lines included.
std::string KeyLineOf(const std::string& text, const std::string& key) {
  // Searching for CR LF, the key and "=" finds keys only after a line start, so a key on the
  // text's first line is never found. The texts used here always put a header first.
  size_t start = text.find("\r\n" + key + "=");
  if (start == std::string::npos) return {};
  start += 2;
  size_t end = start;
  while (true) {
    end = text.find("\r\n", end);
    if (end == std::string::npos) return text.substr(start);
    // A line ending in a backslash continues, so the scan steps past its CR LF to the next one.
    // For example, "k=a\" CR LF "b" CR LF gives "k=a\" CR LF "b".
    if (text[end - 1] != '\\') return text.substr(start, end - start);
    end += 2;
  }
}

// A start is the offset of '[', and the length runs to the next start or to the text's end. In
// "[A]\r\nk=1\r\n[B]\r\nx=2\r\n", A is at 0 with length 10 and B at 10 with length 10. In
// "[A]\r\nk=a[b]c\r\n", b starts at 8 and runs 6 to the end at 14.
TEST(IndexSections, FindsEveryBracketPairWhereverItStands) {
  struct Case {
    std::string text;
    std::vector<Section> sections;
  } cases[] = {
      {"", {}},
      {"[A]\r\nk=1\r\n[B]\r\nx=2\r\n", {{"A", 0, 10}, {"B", 10, 10}}},
      // A "[" inside a value opens a section too; so does one in a name.
      {"[A]\r\nk=a[b]c\r\n", {{"A", 0, 8}, {"b", 8, 6}}},
      {"[a[b]x]", {{"a[b", 0, 7}}},
      {"[]\r\n", {{"", 0, 4}}},
      // A "[" without a later "]" opens nothing.
      {"[A]\r\n[broken\r\n", {{"A", 0, 14}}},
      {"no sections]\r\n", {}},
      {"head\r\n[A]", {{"A", 6, 3}}},
  };
  for (const Case& c : cases) {
    IniText ini;
    ASSERT_TRUE(ini.SetText(c.text));
    EXPECT_EQ(ini.IndexSections(), static_cast<int>(c.sections.size())) << c.text;
    EXPECT_EQ(SectionsOf(ini), c.sections) << c.text;
  }
}

// SetText empties the index. Calling IndexSections twice still gives 1, so it rebuilds rather than
// appends.
TEST(IndexSections, RebuildsFromEmpty) {
  IniText ini = Indexed("[A]\r\n[B]\r\n");
  ASSERT_TRUE(ini.SetText("[C]\r\n"));
  EXPECT_EQ(ini.Sections().Count(), 0);
  EXPECT_EQ(ini.IndexSections(), 1);
  EXPECT_EQ(ini.IndexSections(), 1);
  EXPECT_EQ(ini.Sections().Name(0), "C");
}

// Matching is exact and case-sensitive, and among duplicates the first index wins. No match,
// whether a prefix or an empty name, returns the count, here 4.
TEST(FindSection, FirstExactMatchOrCount) {
  IniText ini = Indexed("[A]\r\n[last_device]\r\n[LAST_DEVICE]\r\n[LAST_DEVICE]\r\n");
  EXPECT_EQ(ini.FindSection("LAST_DEVICE"), 2);
  EXPECT_EQ(ini.FindSection("last_device"), 1);
  EXPECT_EQ(ini.FindSection("LAST"), 4);
  EXPECT_EQ(ini.FindSection(""), 4);
}

// The result is the offset of the key's "=" in the body. In "\r\nMirror=0\r\nBaudrate=1", Baudrate
// starts at 12, so its "=" is at 20.
TEST(FindKey, KeyAtLineStartDirectlyBeforeEquals) {
  struct Case {
    std::string body;
    std::string key;
    int result;
  } cases[] = {
      {"\r\nBaudrate=57600", "Baudrate", 10},
      {"\r\nMirror=0\r\nBaudrate=1", "Baudrate", 20},
      {"\r\nbaudrate=57600", "Baudrate", -1},    // case-sensitive
      {"\r\nBaudrate =57600", "Baudrate", -1},   // blank before "="
      {"\r\n Baudrate=57600", "Baudrate", -1},   // not at the line start
      {"\r\nBaudrateX=1", "Baudrate", -1},       // a longer key
      {"\r\nBaud=1\r\nBaudrate=2", "Baudrate", 18},
      {"\r\nx=Baudrate=1", "Baudrate", -1},      // inside a value
      {"\r\nBaudrate", "Baudrate", -1},          // no "=" inside the body
      // Lines end at CR: after a bare LF the scan is still on the same line.
      {"\nA=1\nB=2", "A", 2},
      {"\nA=1\nB=2", "B", -1},
      {"", "A", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IniText::FindKey(c.key, c.body), c.result) << c.body;
  }
}

// The result is the value's length after continuations are dropped. A miss returns -1 and empties
// the out value, which starts as "stale" to show it. A key in another section, like last under S,
// is not found, so a lookup stays inside its section's span. The lf case shows a value also
// stopping at a bare LF.
TEST(ReadRawValue, CopiesToLineEndDroppingContinuations) {
  IniText ini = Indexed(
      "[S]\r\n"
      "plain=a b=c \r\n"
      "folded=abc\\\r\ndef\\\r\nghi\r\n"
      "lf=one\ntwo\r\n"
      "empty=\r\n"
      "odd=x\\yz\r\n"
      "[T]\r\n"
      "last=end");
  struct Case {
    std::string section, key;
    int result;
    std::string value;
  } cases[] = {
      {"S", "plain", 6, "a b=c "},
      {"S", "folded", 9, "abcdefghi"},
      {"S", "lf", 3, "one"},
      {"S", "empty", 0, ""},
      // A backslash takes the two characters after it, whatever they are.
      {"S", "odd", 1, "x"},
      // The last line has no CR LF: the value runs to the end of the text.
      {"T", "last", 3, "end"},
      {"S", "last", -1, ""},
      {"U", "plain", -1, ""},
      {"", "plain", -1, ""},
      {"S", "", -1, ""},
  };
  for (const Case& c : cases) {
    std::string value = "stale";
    EXPECT_EQ(ini.ReadRawValue(c.section, c.key, value), c.result) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
}

// A backslash with fewer than two characters after it must not carry the read past the end: "x\"
// and "x\"+CR read 1 character, and "ab\" reads 2.
TEST(ReadRawValue, BackslashAtTheVeryEndStaysInsideTheText) {
  for (std::string tail : {"x\\", "x\\\r", "ab\\"}) {
    IniText ini = Indexed("[S]\r\nk=" + tail);
    std::string value;
    EXPECT_EQ(ini.ReadRawValue("S", "k", value), tail == "ab\\" ? 2 : 1) << tail;
  }
}

// The result counts the bytes stored. "hex:" decodes pairs of hex digits with commas skipped, but
// any other character or an odd digit count gives -1. "dword:" keeps its hex digits as text.
TEST(ReadString, PlainHexAndDwordForms) {
  struct Case {
    std::string value;
    int result;
    std::string stored;  // what lands in the destination
  } cases[] = {
      {"KD5310", 6, "KD5310"},
      {"hex:4b,44", 2, "KD"},
      {"hex:4B,44", 2, "KD"},         // digits in either case
      {"hex:4b44", 2, "KD"},          // commas are optional
      {"hex:4,b,,4,4", 2, "KD"},
      {"hex:4b,4", -1, ""},           // odd number of digits
      {"hex:4b,4g", -1, ""},
      {"hex:4b, 44", -1, ""},
      {"hex:", 0, ""},
      {"hex:00,41", 2, std::string("\0A", 2)},
      {"Hex:4b", 6, "Hex:4b"},        // prefixes are case-sensitive
      {"dword:00ff", 4, "00ff"},
      {"dword:", 0, ""},
      {"dword:12x", -1, ""},
      {"", 0, ""},
      {" a ", 3, " a "},
  };
  for (const Case& c : cases) {
    IniText ini = Indexed("[S]\r\nk=" + c.value + "\r\n");
    // The buffer starts zeroed, so the strlen check after the stored bytes proves nothing was
    // written beyond them.
    char dest[16] = {};
    EXPECT_EQ(ini.ReadString("S", "k", dest, sizeof dest), c.result) << c.value;
    EXPECT_EQ(std::string(dest, c.stored.size()), c.stored) << c.value;
    EXPECT_EQ(std::strlen(dest + c.stored.size()), 0u) << c.value;  // nothing more
  }
}

// With 100 bytes of room, 99 characters fit with their terminator. 100 characters give -1 and
// leave dest[0] as NUL, and so do a missing key and zero room.
TEST(ReadString, ValueMustLeaveRoomForTheTerminator) {
  std::string name99(99, 'n');
  std::string name100(100, 'n');
  IniText ini = Indexed("[S]\r\na=" + name99 + "\r\nb=" + name100 + "\r\n");
  char dest[100];
  std::memset(dest, 0, sizeof dest);
  EXPECT_EQ(ini.ReadString("S", "a", dest, sizeof dest), 99);
  EXPECT_EQ(std::string(dest), name99);
  std::memset(dest, 0, sizeof dest);
  EXPECT_EQ(ini.ReadString("S", "b", dest, sizeof dest), -1);
  EXPECT_EQ(dest[0], '\0');
  EXPECT_EQ(ini.ReadString("S", "missing", dest, sizeof dest), -1);
  EXPECT_EQ(ini.ReadString("S", "a", dest, 0), -1);
}

TEST(ReadString, HexValueIsMeasuredByItsBytes) {
  // 40 bytes take 123 characters in "hex:" form; they fit 100 bytes of room.
  std::string bytes(40, '\x01');
  std::string hex = "hex:01";
  for (int i = 1; i < 40; ++i) hex += ",01";
  // The big value has 200 hex digits, which is 100 bytes: with the terminator they no longer fit
  // in 100.
  IniText ini = Indexed("[S]\r\nk=" + hex + "\r\nbig=hex:" + std::string(200, 'a') + "\r\n");
  char dest[100] = {};
  EXPECT_EQ(ini.ReadString("S", "k", dest, sizeof dest), 40);
  EXPECT_EQ(std::string(dest), bytes);
  char small[100] = {};
  EXPECT_EQ(ini.ReadString("S", "big", small, sizeof small), -1);  // 100 bytes
  EXPECT_EQ(small[0], '\0');
}

// A single integer returns 1 and is stored. A comma list of valid integers returns -1 and stores
// its first part. A malformed value returns -3, and a missing key or section returns -1; both
// leave the destination at 777. Keys are case-sensitive.
TEST(ReadInteger, SignsCommasAndMalformedValues) {
  struct Case {
    std::string value;
    int result;
    int stored;  // destination starts at 777
  } cases[] = {
      {"57600", 1, 57600},
      {"+57600", 1, 57600},
      {"-5", 1, -5},
      {"0", 1, 0},
      {"-0", 1, 0},
      {"007", 1, 7},
      {"1,2", -1, 1},
      {"1,-2", -1, 1},
      {"1,,2", -1, 1},
      {"-3,+4,5", -1, -3},
      {"57600,", -3, 777},
      {"5x", -3, 777},
      {" 57600", -3, 777},  // a blank after "=" belongs to the value
      {"57600 ", -3, 777},
      {"", -3, 777},
      {",5", -3, 777},
      {"+", -3, 777},
      {"-", -3, 777},
      {"+-5", -3, 777},
      {"5-3", -3, 777},
      {"5+", -3, 777},
      {"1,+", -3, 777},
      {"0x10", -3, 777},
  };
  for (const Case& c : cases) {
    IniText ini = Indexed("[S]\r\nk=" + c.value + "\r\n");
    int dest = 777;
    EXPECT_EQ(ini.ReadInteger("S", "k", dest), c.result) << "'" << c.value << "'";
    EXPECT_EQ(dest, c.stored) << "'" << c.value << "'";
  }
  IniText ini = Indexed("[S]\r\nk=1\r\n");
  int dest = 777;
  EXPECT_EQ(ini.ReadInteger("S", "K", dest), -1);
  EXPECT_EQ(ini.ReadInteger("T", "k", dest), -1);
  EXPECT_EQ(dest, 777);
}

// Each part is range-checked as a whole number before it becomes an int, so values that would wrap
// are refused and -2147483648 is allowed. Leading zeros do not count toward overflow.
TEST(ReadInteger, ThirtyTwoBitRange) {
  struct Case {
    std::string value;
    int result;
    int stored;
  } cases[] = {
      {"2147483647", 1, INT_MAX},
      {"+2147483647", 1, INT_MAX},
      {"2147483648", -3, 777},
      {"-2147483648", 1, INT_MIN},
      {"-2147483649", -3, 777},
      {"4294967295", -3, 777},
      // Values that come back into range after wrapping 32 bits are still
      // too large: 2^32 and 2^32 + 57600 do not read as 0 and 57600.
      {"4294967296", -3, 777},
      {"4294967297", -3, 777},
      {"4295024896", -3, 777},
      {"-4294967296", -3, 777},
      {"99999999999", -3, 777},
      {"123456789012345678901234567890", -3, 777},
      {"1,4294967296", -3, 777},  // every part is checked
      {"00000000000000000000002147483647", 1, INT_MAX},
  };
  for (const Case& c : cases) {
    IniText ini = Indexed("[S]\r\nk=" + c.value + "\r\n");
    int dest = 777;
    EXPECT_EQ(ini.ReadInteger("S", "k", dest), c.result) << c.value;
    EXPECT_EQ(dest, c.stored) << c.value;
  }
}

// Each rejected call returns -1 and leaves both the text and the index untouched: an empty
// section, a length other than the value's own, a NUL inside the length, a negative length, or an
// empty key with a value.
TEST(WriteValue, RejectedCallsChangeNothing) {
  IniText ini = Indexed("[S]\r\nk=1\r\n");
  EXPECT_EQ(ini.WriteValue("", "k", "2", 1), -1);
  EXPECT_EQ(ini.WriteValue("S", "k", "22", 1), -1);
  EXPECT_EQ(ini.WriteValue("S", "k", "2", 2), -1);
  EXPECT_EQ(ini.WriteValue("S", "k", std::string_view("2\0x", 3), 3), -1);
  EXPECT_EQ(ini.WriteValue("S", "k", "2", -1), -1);
  EXPECT_EQ(ini.WriteValue("S", "", "2", 1), -1);
  EXPECT_EQ(ini.WriteValue("T", "", "2", 1), -1);
  EXPECT_EQ(ini.Text(), "[S]\r\nk=1\r\n");
  EXPECT_EQ(ini.Sections().Count(), 1);
  // The length given counts up to the first NUL, as a C text would.
  EXPECT_EQ(ini.WriteValue("S", "k", std::string_view("2\0x", 3), 1), 10);
  EXPECT_EQ(ini.Text(), "[S]\r\nk=2\r\n");
}

// On success the result is the new text length. A new section is appended, right after a last line
// even when it lacks CR LF. A new key goes at the end of its section. A replaced value loses its
// continuation lines, and an empty value leaves an existing key as it was.
TEST(WriteValue, EditsInPlace) {
  struct Case {
    const char* what;
    std::string before;
    std::string section, key, value;
    std::string after;
  } cases[] = {
      {"new section", "[A]\r\nx=1\r\n", "S", "k", "v", "[A]\r\nx=1\r\n[S]\r\nk=v\r\n"},
      {"new section, empty value", "", "S", "k", "", "[S]\r\nk=\r\n"},
      {"new section, no key", "x\r\n", "S", "", "", "x\r\n[S]\r\n"},
      {"new section after a last line without CR LF", "[A]\r\nx=1", "S", "k", "v",
       "[A]\r\nx=1[S]\r\nk=v\r\n"},
      {"present section, no key", "[S]\r\n", "S", "", "", "[S]\r\n"},
      {"key added at the end of its section", "[S]\r\na=1\r\n[T]\r\nb=2\r\n", "S", "k", "v",
       "[S]\r\na=1\r\nk=v\r\n[T]\r\nb=2\r\n"},
      {"key added to the last section", "[S]\r\na=1\r\n", "S", "k", "", "[S]\r\na=1\r\nk=\r\n"},
      {"key added to a header-only section", "[S]\r\n", "S", "k", "v", "[S]\r\nk=v\r\n"},
      {"value replaced", "[S]\r\nk=old\r\nz=9\r\n", "S", "k", "newer",
       "[S]\r\nk=newer\r\nz=9\r\n"},
      {"value replaced with its continuation lines", "[S]\r\nk=ab\\\r\ncd\\\r\nef\r\nz=9\r\n",
       "S", "k", "x", "[S]\r\nk=x\r\nz=9\r\n"},
      {"empty value filled", "[S]\r\nk=\r\nz=9\r\n", "S", "k", "v", "[S]\r\nk=v\r\nz=9\r\n"},
      {"empty value leaves the key alone", "[S]\r\nk=old\r\n", "S", "k", "", "[S]\r\nk=old\r\n"},
      {"only the key of this section", "[T]\r\nk=t\r\n[S]\r\nk=s\r\n", "S", "k", "v",
       "[T]\r\nk=t\r\n[S]\r\nk=v\r\n"},
      {"value on the last line without CR LF", "[S]\r\nk=old", "S", "k", "v", "[S]\r\nk=v"},
  };
  for (const Case& c : cases) {
    // Each before-text is indexed first, so the kept index is compared against a fresh one built
    // from the edited text.
    IniText ini = Indexed(c.before);
    EXPECT_EQ(ini.WriteValue(c.section, c.key, c.value, static_cast<int>(c.value.size())),
              static_cast<int>(c.after.size()))
        << c.what;
    EXPECT_EQ(ini.Text(), c.after) << c.what;
    // The index kept up to date equals one built afresh.
    std::vector<Section> kept = SectionsOf(ini);
    IniText fresh = Indexed(ini.Text());
    EXPECT_EQ(kept, SectionsOf(fresh)) << c.what;
  }
}

// Growing, adding and shrinking values in S moves B and C each time. The index must follow every
// shift for C to stay findable.
TEST(WriteValue, LaterSectionsMoveAndStayFindable) {
  IniText ini = Indexed("[A]\r\na=1\r\n[S]\r\nk=v\r\n[B]\r\nb=2\r\n[C]\r\nc=3\r\n");
  std::string longer(500, 'x');
  ASSERT_GT(ini.WriteValue("S", "k", longer, 500), 0);
  ASSERT_GT(ini.WriteValue("S", "n", "new", 3), 0);
  ASSERT_GT(ini.WriteValue("B", "b", "22", 2), 0);
  ASSERT_GT(ini.WriteValue("C", "d", "4", 1), 0);
  ASSERT_GT(ini.WriteValue("S", "k", "short", 5), 0);
  EXPECT_EQ(ini.Text(),
            "[A]\r\na=1\r\n[S]\r\nk=short\r\nn=new\r\n[B]\r\nb=22\r\n[C]\r\nc=3\r\nd=4\r\n");
  IniText fresh = Indexed(ini.Text());
  EXPECT_EQ(SectionsOf(ini), SectionsOf(fresh));
  std::string value;
  EXPECT_EQ(ini.ReadRawValue("C", "c", value), 1);
}

// A line holds at most 125 characters of key, "=" and value before its backslash, except that a
// whole line of key and value up to 125 fits without folding. For example, FILE with 122 gives
// "FILE=", 120 characters and a backslash (126), then 2 more. For 903: 120 + 6×125 + 33.
TEST(WriteValue, FoldsLinesLongerThan125Characters) {
  struct Case {
    std::string key;
    size_t valueLength;
    std::vector<size_t> lines;  // physical line lengths, backslash included
  } cases[] = {
      {"FILE", 121, {126}},  // 125 in key and value: one line with its "="
      {"FILE", 122, {126, 2}},
      {"FILE", 120 + 125, {126, 125}},
      {"FILE", 120 + 126, {126, 126, 1}},
      {"FILE", 903, {126, 126, 126, 126, 126, 126, 126, 33}},
      {"K", 124, {126}},
      {"K", 125, {126, 2}},
  };
  for (const Case& c : cases) {
    std::string value;
    for (size_t i = 0; i < c.valueLength; ++i) value += static_cast<char>('a' + i % 26);
    // Each length is tried with no section, with a bare header, and with both keys already
    // present, so replacing a value folds the same way adding one does.
    for (std::string before : {"", "[S]\r\n", "[S]\r\nFILE=x\r\nK=\r\n"}) {
      IniText ini = Indexed(before);
      ASSERT_GT(ini.WriteValue("S", c.key, value, static_cast<int>(value.size())), 0);
      std::string line = KeyLineOf(ini.Text(), c.key);
      EXPECT_EQ(LineLengths(line), c.lines) << c.key << " " << c.valueLength << " " << before;
      size_t backslashes = static_cast<size_t>(std::count(line.begin(), line.end(), '\\'));
      // There is one backslash for each fold, so the line count less one.
      EXPECT_EQ(backslashes, c.lines.size() - 1);
      std::string read;
      EXPECT_EQ(ini.ReadRawValue("S", c.key, read), static_cast<int>(value.size()));
      EXPECT_EQ(read, value);
    }
  }
}

// Shrinking a 400-character folded value to 200 rewrites it as 120 characters, a backslash and
// then 80, with the old continuation lines gone and T still findable.
TEST(WriteValue, ReplacingAFoldedValueByAnotherFoldedValue) {
  IniText ini = Indexed("[S]\r\nFILE=x\r\n[T]\r\nt=1\r\n");
  std::string first(400, 'a');
  std::string second(200, 'b');
  ASSERT_GT(ini.WriteValue("S", "FILE", first, 400), 0);
  ASSERT_GT(ini.WriteValue("S", "FILE", second, 200), 0);
  EXPECT_EQ(ini.Text(), "[S]\r\nFILE=" + std::string(120, 'b') + "\\\r\n" + std::string(80, 'b') +
                            "\r\n[T]\r\nt=1\r\n");
  std::string value;
  EXPECT_EQ(ini.ReadRawValue("T", "t", value), 1);
}

// Bytes become "hex:" and lowercase two-digit pairs joined by commas. One byte gives
// "[S]\r\nk=hex:4b\r\n", 15 characters. A zero count or null bytes give -1 and change nothing.
TEST(WriteHexValue, LowerCasePairsSeparatedByCommas) {
  IniText ini = Indexed("");
  const unsigned char bytes[] = {0x4b, 0x44, 0x00, 0xff, 0x5c};
  EXPECT_GT(ini.WriteHexValue(bytes, 5, "S", "k"), 0);
  EXPECT_EQ(ini.Text(), "[S]\r\nk=hex:4b,44,00,ff,5c\r\n");
  EXPECT_EQ(ini.WriteHexValue(bytes, 1, "S", "k"), 15);
  EXPECT_EQ(ini.Text(), "[S]\r\nk=hex:4b\r\n");
  EXPECT_EQ(ini.WriteHexValue(bytes, 0, "S", "k"), -1);
  EXPECT_EQ(ini.WriteHexValue(nullptr, 1, "S", "k"), -1);
  EXPECT_EQ(ini.Text(), "[S]\r\nk=hex:4b\r\n");
}

TEST(WriteValue, StaleSectionEntriesStayInsideTheText) {
  // "k"'s line holds a "[x]" header. Replacing the value removes it while
  // the index still has the entry; later writes must stay in bounds.
  IniText ini = Indexed("[S]\r\nk=1[x]\r\n");
  ASSERT_EQ(ini.Sections().Count(), 2);
  EXPECT_GT(ini.WriteValue("S", "k", "2", 1), 0);
  // The writes into the stale section x and the ever longer values in S shift offsets past the
  // stale entry. The read results go unchecked: those reads only have to stay within the text.
  for (int i = 0; i < 20; ++i) {
    std::string key = "key" + std::to_string(i);
    EXPECT_GT(ini.WriteValue("x", key, "v", 1), 0);
    EXPECT_GT(ini.WriteValue("S", key, std::string(i * 10, 'z'), i * 10), 0);
    std::string value;
    ini.ReadRawValue("x", key, value);
    ini.ReadRawValue("S", key, value);
  }
}

}  // namespace
}  // namespace tolvar
