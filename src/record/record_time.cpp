/*
 * Formats and parses the ISO 8601 times the record stores. LocalIsoTime writes local time with its
 * UTC offset. ParseIsoTime moves a position through the text with Number and Expect, checks the
 * calendar, then converts with mktime for a local time, or with timegm minus the offset for "Z" or
 * an explicit zone. FileNameTime only swaps ':' for '-'.
 */
#include "record/record_time.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace tolvar {
namespace {

// Reads exactly `digits` digits at `pos`.
bool Number(const std::string& text, size_t& pos, int digits, int* value) {
  // Fails without moving pos when the text ends too early or a character is not a digit.
  if (pos + digits > text.size()) return false;
  int v = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = text[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  pos += digits;
  *value = v;
  return true;
}

bool Expect(const std::string& text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: every fourth year is leap, except century years not divisible by 400.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string LocalIsoTime(WallClock::time_point when) {
  const std::time_t t = WallClock::to_time_t(when);
  std::tm local{};
  if (!localtime_r(&t, &local)) return {};
  const long offset = local.tm_gmtoff;
  // tm_gmtoff is seconds east of UTC; -19800 gives 330 minutes, written -05:30. The modulo keeps
  // the hours below 24.
  const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60 % (24 * 60));
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return text;
}

bool ParseIsoTime(const std::string& text, int64_t* secondsSinceEpoch) {
  std::tm tm{};
  size_t pos = 0;
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!Number(text, pos, 4, &year) || !Expect(text, pos, '-') || !Number(text, pos, 2, &month) ||
      !Expect(text, pos, '-') || !Number(text, pos, 2, &day)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  // A date alone means local midnight, since hour, minute and second stay 0.
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != ' ') return false;
    ++pos;
    if (!Number(text, pos, 2, &hour) || !Expect(text, pos, ':') || !Number(text, pos, 2, &minute)) return false;
    // Seconds are optional, but a ':' must be followed by exactly two digits; 60 is accepted as a
    // leap second.
    if (pos < text.size() && text[pos] == ':' && !(++pos, Number(text, pos, 2, &second))) return false;
    if (hour > 23 || minute > 59 || second > 60) return false;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  if (pos == text.size()) {
    tm.tm_isdst = -1;  // local time: whatever applied on that day
    // mktime reads the fields as local time and picks the offset in force for that day.
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return false;
    *secondsSinceEpoch = t;
    return true;
  }
  int offsetSeconds = 0;
  if (text[pos] == 'Z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!Number(text, pos, 2, &oh)) return false;
    // The offset minutes are optional: "+01" leaves om at 0, otherwise an optional colon and two
    // digits follow, so "+01:00" and "+0100" both give 3600.
    if (pos < text.size()) {
      if (text[pos] == ':') ++pos;
      if (!Number(text, pos, 2, &om)) return false;
    }
    if (oh > 23 || om > 59) return false;
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    return false;
  }
  if (pos != text.size()) return false;
  *secondsSinceEpoch = static_cast<int64_t>(timegm(&tm)) - offsetSeconds;
  return true;
}

std::string FileNameTime(const std::string& iso) {
  std::string out = iso;
  for (char& c : out) {
    // Only ':' changes; the offset's '+' or '-' stays.
    if (c == ':') c = '-';
  }
  return out;
}

}  // namespace tolvar
