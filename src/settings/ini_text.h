#pragma once
// A small INI text library that edits one text in place and keeps every line
// it does not touch. Lines end with CR LF; a backslash in a value joins the
// next physical line to it; there is no comment syntax.
//
// One IniText holds the text, its section index and a working buffer for
// values, so one text is edited at a time: SetText, IndexSections, then read
// or write values. Every buffer grows as needed; nothing is cut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar {

// The sections of a text: each "[" with a later "]" opens one, named by the
// characters between them; a section runs up to the next section's "[" or the
// end of the text.
class SectionIndex {
 public:
  int Count() const { return static_cast<int>(entries_.size()); }
  std::string_view Name(int i) const;
  int64_t Start(int i) const { return entries_[static_cast<size_t>(i)].start; }
  int64_t Length(int i) const { return entries_[static_cast<size_t>(i)].length; }
  // Index of the first section named `name` (exact, case-sensitive), or Count().
  int Find(std::string_view name) const;

  void Clear();
  void Add(std::string_view name, int64_t start, int64_t length);
  void SetLength(int i, int64_t length) { entries_[static_cast<size_t>(i)].length = length; }
  // Section i grows by `delta` bytes; every later section moves by as much.
  void Grow(int i, int64_t delta);

 private:
  struct Entry {
    int64_t start;
    int64_t length;
    size_t nameOffset;  // into names_
    size_t nameLength;
  };
  std::vector<Entry> entries_;
  std::string names_;  // one pool, so a text full of "[]" stays small
};

class IniText {
 public:
  // Longest text held; lengths and offsets are returned as int.
  static constexpr size_t kMaxLength = size_t{1} << 30;
  // A key line longer than this (key and value) is folded.
  static constexpr size_t kFoldWidth = 125;

  // Takes `text` and empties the index. False (and an empty text) when the
  // text is longer than kMaxLength.
  bool SetText(std::string text);
  const std::string& Text() const { return text_; }
  int Length() const { return static_cast<int>(text_.size()); }
  const SectionIndex& Sections() const { return index_; }

  // Rebuilds the index from the text; returns the number of sections.
  int IndexSections();
  // Index of the first section named `name`, or the number of sections.
  int FindSection(std::string_view name) const;
  // Offset within `body` of the "=" that directly follows `key` at the start
  // of a line (lines split at CR), or -1.
  static int FindKey(std::string_view key, std::string_view body);

  // Copies the value of `key` in `section` into `destination`, dropping every
  // backslash with the two characters after it; ends at CR, LF or the end of
  // the text. Returns its length, or -1 when section or key is empty or
  // missing.
  int ReadRawValue(std::string_view section, std::string_view key,
                   std::string& destination) const;
  // Stores a plain, "hex:" or "dword:" value into `destination` (no
  // terminator is added; room for one is kept). Returns the bytes stored, or
  // -1 when the key is missing, the value is malformed or does not fit.
  int ReadString(std::string_view section, std::string_view key, char* destination,
                 int capacity);
  // 1 when one number was stored, -1 when the key is missing or the value
  // holds several numbers (the first is stored), -3 when it is malformed or
  // does not fit 32 bits.
  int ReadInteger(std::string_view section, std::string_view key, int& destination);

  // Sets `key` in `section` to `value` (`valueLength` must be its length up to
  // any NUL). Appends the section or the key line when missing, replaces an
  // existing value with its continuation lines, folds long lines and keeps
  // the index up to date. Returns the new text length, or -1 on a rejected
  // call. An empty value leaves an existing key as it is.
  int WriteValue(std::string_view section, std::string_view key, std::string_view value,
                 int valueLength);
  // Writes `count` (>= 1) bytes as "hex:" followed by lower-case hex pairs
  // separated by ",".
  int WriteHexValue(const unsigned char* bytes, int count, std::string_view section,
                    std::string_view key);

 private:
  // Body of section i: after the header's "]" up to two characters before
  // the section's end, clamped to the text.
  void BodyBounds(int i, size_t& begin, size_t& end) const;

  std::string text_;
  SectionIndex index_;
  std::string work_;
};

}  // namespace tolvar
