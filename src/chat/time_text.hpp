#pragma once
// Stored timestamps and their RFC 3339 form. The database writes datetime('now') text in UTC;
// older rows and other writers may hold RFC 3339 with an offset. Reading never fails: text that
// is neither falls back to the current time, so one bad row cannot hide a whole list.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/time_text.hpp"

namespace tarvex::chat {

using tarvex::UtcTime;
using tarvex::format_rfc3339_utc;

// Exactly "%Y-%m-%d %H:%M:%S", read as UTC.
[[nodiscard]] std::optional<UtcTime> parse_sqlite_datetime(std::string_view text);
// "YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|UTC|+HH:MM|-HH:MM)", trailing white space allowed.
[[nodiscard]] std::optional<UtcTime> parse_rfc3339(std::string_view text);
// The first of the two forms that reads, else the current time.
[[nodiscard]] UtcTime parse_stored_timestamp(std::string_view text);


} // namespace tarvex::chat
