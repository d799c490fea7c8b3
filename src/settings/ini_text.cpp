#include "settings/ini_text.h"

#include <algorithm>
#include <cstring>

namespace tolvar {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t Clamp(int64_t offset, size_t size) {
  if (offset <= 0) return 0;
  return std::min(static_cast<size_t>(offset), size);
}

// The value as it stands in a key line whose key has `keyLength` characters:
// when key and value exceed the fold width, a backslash and CR LF go in
// whenever a physical line (counted from the key's first character, "="
// included) is full and another value character follows.
std::string FoldedValue(size_t keyLength, std::string_view value) {
  if (keyLength + value.size() <= IniText::kFoldWidth) return std::string(value);
  std::string out;
  out.reserve(value.size() + value.size() / IniText::kFoldWidth * 3 + 3);
  size_t onLine = keyLength + 1;
  for (char c : value) {
    if (onLine >= IniText::kFoldWidth) {
      out += "\\\r\n";
      onLine = 0;
    }
    out += c;
    ++onLine;
  }
  return out;
}

std::string KeyLine(std::string_view key, std::string_view value) {
  std::string line(key);
  line += '=';
  line += FoldedValue(key.size(), value);
  line += "\r\n";
  return line;
}

}  // namespace

std::string_view SectionIndex::Name(int i) const {
  const Entry& e = entries_[static_cast<size_t>(i)];
  return std::string_view(names_).substr(e.nameOffset, e.nameLength);
}

int SectionIndex::Find(std::string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (Name(static_cast<int>(i)) == name) return static_cast<int>(i);
  }
  return Count();
}

void SectionIndex::Clear() {
  entries_.clear();
  names_.clear();
}

void SectionIndex::Add(std::string_view name, int64_t start, int64_t length) {
  entries_.push_back(Entry{start, length, names_.size(), name.size()});
  names_.append(name);
}

void SectionIndex::Grow(int i, int64_t delta) {
  entries_[static_cast<size_t>(i)].length += delta;
  for (size_t j = static_cast<size_t>(i) + 1; j < entries_.size(); ++j) {
    entries_[j].start += delta;
  }
}

bool IniText::SetText(std::string text) {
  index_.Clear();
  if (text.size() > kMaxLength) {
    text_.clear();
    return false;
  }
  text_ = std::move(text);
  return true;
}

int IniText::IndexSections() {
  index_.Clear();
  size_t pos = 0;
  while (pos < text_.size()) {
    size_t open = text_.find('[', pos);
    if (open == std::string::npos) break;
    size_t close = text_.find(']', open + 1);
    if (close == std::string::npos) break;
    index_.Add(std::string_view(text_).substr(open + 1, close - open - 1),
               static_cast<int64_t>(open), 0);
    pos = close + 1;
  }
  int count = index_.Count();
  for (int i = 0; i < count; ++i) {
    int64_t end = i + 1 < count ? index_.Start(i + 1) : static_cast<int64_t>(text_.size());
    index_.SetLength(i, end - index_.Start(i));
  }
  return count;
}

int IniText::FindSection(std::string_view name) const { return index_.Find(name); }

int IniText::FindKey(std::string_view key, std::string_view body) {
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] == '\r' || body[i] == '\n') {
      ++i;
      continue;
    }
    if (body.size() - i > key.size() && body.compare(i, key.size(), key) == 0 &&
        body[i + key.size()] == '=') {
      return static_cast<int>(i + key.size());
    }
    // Lines end at CR only: a bare LF does not start a new line.
    while (i < body.size() && body[i] != '\r') ++i;
  }
  return -1;
}

void IniText::BodyBounds(int i, size_t& begin, size_t& end) const {
  // Edits keep the index in step with the text, but a value that swallowed
  // a later header leaves that entry pointing anywhere: clamp everything.
  size_t size = text_.size();
  int64_t start = index_.Start(i);
  size_t sectionStart = Clamp(start, size);
  size_t sectionEnd = std::max(Clamp(start + index_.Length(i), size), sectionStart);
  size_t nameLength = index_.Name(i).size();
  begin = sectionEnd - sectionStart >= nameLength + 2 ? sectionStart + nameLength + 2 : sectionEnd;
  end = sectionEnd >= begin + 2 ? sectionEnd - 2 : begin;
}

int IniText::ReadRawValue(std::string_view section, std::string_view key,
                          std::string& destination) const {
  destination.clear();
  if (section.empty() || key.empty()) return -1;
  int s = FindSection(section);
  if (s >= index_.Count()) return -1;
  size_t begin = 0, end = 0;
  BodyBounds(s, begin, end);
  int eq = FindKey(key, std::string_view(text_).substr(begin, end - begin));
  if (eq < 0) return -1;
  // The value may run past the body: it ends at the line's end or the text's.
  size_t pos = begin + static_cast<size_t>(eq) + 1;
  while (pos < text_.size()) {
    char c = text_[pos];
    if (c == '\r' || c == '\n') break;
    if (c == '\\') {
      pos += 3;  // the backslash and the line end it escapes
      continue;
    }
    destination += c;
    ++pos;
  }
  return static_cast<int>(destination.size());
}

int IniText::ReadString(std::string_view section, std::string_view key, char* destination,
                        int capacity) {
  int n = ReadRawValue(section, key, work_);
  if (n < 0 || destination == nullptr || capacity < 1) return -1;
  size_t room = static_cast<size_t>(capacity) - 1;
  std::string_view value = work_;

  if (value.starts_with("hex:")) {
    std::string bytes;
    int high = -1;
    for (char c : value.substr(4)) {
      if (c == ',') continue;
      int digit = HexDigitValue(c);
      if (digit < 0) return -1;
      if (high < 0) {
        high = digit;
      } else {
        bytes += static_cast<char>(high << 4 | digit);
        high = -1;
      }
    }
    if (high >= 0) return -1;  // odd number of digits
    // The decoded bytes must fit, not the text: a long hex value that the
    // writer produced for a field must read back into that field.
    if (bytes.size() > room) return -1;
    std::memcpy(destination, bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
  }

  if (static_cast<size_t>(n) > room) return -1;
  if (value.starts_with("dword:")) {
    std::string_view digits = value.substr(6);
    for (char c : digits) {
      if (HexDigitValue(c) < 0) return -1;
    }
    std::memcpy(destination, digits.data(), digits.size());
    return static_cast<int>(digits.size());
  }
  std::memcpy(destination, value.data(), value.size());
  return n;
}

int IniText::ReadInteger(std::string_view section, std::string_view key, int& destination) {
  int n = ReadRawValue(section, key, work_);
  if (n < 0) return -1;
  std::string_view v = work_;
  if (v.empty() || v.front() == ',' || !IsDigit(v.back())) return -3;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    bool sign = c == '+' || c == '-';
    if (!sign && c != ',' && !IsDigit(c)) return -3;
    char next = i + 1 < v.size() ? v[i + 1] : '\0';
    if (sign && !IsDigit(next)) return -3;
    if (IsDigit(c) && (next == '+' || next == '-')) return -3;
  }

  // By now each comma-separated part is an optional sign and digits.
  int first = 0;
  int parts = 0;
  size_t pos = 0;
  while (true) {
    size_t comma = v.find(',', pos);
    std::string_view part = v.substr(pos, comma == std::string_view::npos ? v.npos : comma - pos);
    bool negative = !part.empty() && part.front() == '-';
    if (!part.empty() && (part.front() == '-' || part.front() == '+')) part.remove_prefix(1);
    // Anything outside the 32-bit range is malformed, however many digits.
    const uint64_t limit = negative ? uint64_t{2147483648u} : uint64_t{2147483647u};
    uint64_t magnitude = 0;
    for (char c : part) {
      magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
      if (magnitude > limit) return -3;
    }
    int number = negative ? static_cast<int>(-static_cast<int64_t>(magnitude))
                          : static_cast<int>(magnitude);
    if (parts++ == 0) first = number;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  destination = first;
  return parts == 1 ? 1 : -1;
}

int IniText::WriteValue(std::string_view section, std::string_view key, std::string_view value,
                        int valueLength) {
  size_t actual = std::min(value.find('\0'), value.size());
  if (section.empty() || valueLength < 0 || static_cast<size_t>(valueLength) != actual) return -1;
  if (key.empty() && valueLength > 0) return -1;
  value = value.substr(0, actual);

  int s = FindSection(section);
  if (s >= index_.Count()) {
    std::string added = "[";
    added += section;
    added += "]\r\n";
    if (!key.empty()) added += KeyLine(key, value);
    if (added.size() > kMaxLength - text_.size()) return -1;
    int64_t start = static_cast<int64_t>(text_.size());
    text_ += added;
    index_.Add(section, start, static_cast<int64_t>(added.size()));
    return Length();
  }
  if (key.empty()) return Length();

  size_t begin = 0, end = 0;
  BodyBounds(s, begin, end);
  int eq = FindKey(key, std::string_view(text_).substr(begin, end - begin));
  if (eq < 0) {
    std::string line = KeyLine(key, value);
    if (line.size() > kMaxLength - text_.size()) return -1;
    int64_t start = index_.Start(s);
    size_t at = std::max(Clamp(start + index_.Length(s), text_.size()), Clamp(start, text_.size()));
    text_.insert(at, line);
    index_.Grow(s, static_cast<int64_t>(line.size()));
    return Length();
  }
  if (value.empty()) return Length();

  // The old value runs to the CR that ends its line, continuation lines
  // included; an empty old value (CR right after "=") is the same edit as an
  // insertion after the "=".
  size_t from = begin + static_cast<size_t>(eq) + 1;
  size_t to = from;
  while (to < text_.size() && text_[to] != '\r') to += text_[to] == '\\' ? 3 : 1;
  to = std::min(to, text_.size());
  std::string folded = FoldedValue(key.size(), value);
  if (folded.size() > (to - from) && folded.size() - (to - from) > kMaxLength - text_.size()) {
    return -1;
  }
  text_.replace(from, to - from, folded);
  index_.Grow(s, static_cast<int64_t>(folded.size()) - static_cast<int64_t>(to - from));
  return Length();
}

int IniText::WriteHexValue(const unsigned char* bytes, int count, std::string_view section,
                           std::string_view key) {
  if (bytes == nullptr || count < 1) return -1;
  static const char kDigits[] = "0123456789abcdef";
  std::string value = "hex:";
  value.reserve(4 + static_cast<size_t>(count) * 3);
  for (int i = 0; i < count; ++i) {
    if (i > 0) value += ',';
    value += kDigits[bytes[i] >> 4];
    value += kDigits[bytes[i] & 0x0F];
  }
  if (value.size() > kMaxLength) return -1;
  return WriteValue(section, key, value, static_cast<int>(value.size()));
}

}  // namespace tolvar
