#pragma once
// Wall-clock times as RFC 3339 text in UTC.

#include <chrono>
#include <string>

namespace tarvex {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": the fraction only when not zero, with 3, 6 or
// 9 digits, whichever is the shortest exact form.
[[nodiscard]] std::string format_rfc3339_utc(UtcTime time);

} // namespace tarvex
