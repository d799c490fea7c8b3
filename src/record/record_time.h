#pragma once
// Times as the upgrade record writes and reads them: ISO 8601 local time
// with its offset ("2026-12-15T16:40:12+01:00").
#include <chrono>
#include <cstdint>
#include <string>

namespace tolvar {

using WallClock = std::chrono::system_clock;

// `when` as local time with the offset that applied then.
std::string LocalIsoTime(WallClock::time_point when);

// Seconds since 1970 (UTC) of "YYYY-MM-DD" (local midnight) or
// "YYYY-MM-DDTHH:MM[:SS]" (' ' for 'T' too) in local time, or with "Z" or an
// offset ("+01:00", "+0100", "+01") for another zone. False for anything
// else, or a date that does not exist.
bool ParseIsoTime(const std::string& text, int64_t* secondsSinceEpoch);

// `iso` with every character a file name should not hold (':') replaced:
// "2026-12-15T16-40-12+01-00".
std::string FileNameTime(const std::string& iso);

}  // namespace tolvar
