#pragma once
// Wall-clock times: the Unix clock, and RFC 3339 text in UTC.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Seconds and milliseconds since the Unix epoch on the wall clock; 0 before it.
[[nodiscard]] std::int64_t unix_seconds_now();
[[nodiscard]] std::int64_t unix_millis_now();

enum class UtcDesignator {
    Z,            // "...Z"
    ZeroOffset,   // "...+00:00", for records that carry the numeric offset
};

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": the fraction only when not zero, with 3, 6 or
// 9 digits, whichever is the shortest exact form.
[[nodiscard]] std::string format_rfc3339_utc(UtcTime time, UtcDesignator designator = UtcDesignator::Z);
// The current time in that form.
[[nodiscard]] std::string rfc3339_utc_now(UtcDesignator designator = UtcDesignator::Z);

// "YYYY-MM-DD HH:MM:SS", the form SQLite's datetime('now') stores, for times the program makes
// itself beside stored ones.
[[nodiscard]] std::string format_sqlite_datetime_utc(UtcTime time);
[[nodiscard]] std::string sqlite_datetime_utc_now();

// Reads an RFC 3339 date-time with its offset, strictly: date and time separated by "T", "t" or a
// blank, an optional fraction of the second, then "Z", "z" or "+HH:MM"/"-HH:MM". Nothing else
// around it. Gives the instant in UTC.
[[nodiscard]] std::optional<UtcTime> parse_rfc3339_utc(std::string_view text);
// Reads an RFC 2822 date-time (mail and RSS dates): an optional day name and ",", day, month
// name, year (two- and three-digit years as the obsolete syntax reads them), hours and minutes
// with optional seconds, then a numeric zone or one of the obsolete names (UT, GMT, the
// American zones; a one-letter military zone counts as "-0000"). White space between the parts
// may vary. Gives the instant in UTC.
[[nodiscard]] std::optional<UtcTime> parse_rfc2822_datetime(std::string_view text);
// "YYYY-MM-DD HH:MM:SS" (SQLite's datetime('now')), taken as UTC.
[[nodiscard]] std::optional<UtcTime> parse_sqlite_datetime_utc(std::string_view text);

} // namespace tarvex
