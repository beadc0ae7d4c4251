#pragma once
// Wall-clock times as RFC 3339 text in UTC.

#include <chrono>
#include <string>

namespace tarvex {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UtcDesignator {
    Z,            // "...Z"
    ZeroOffset,   // "...+00:00", for records that carry the numeric offset
};

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": the fraction only when not zero, with 3, 6 or
// 9 digits, whichever is the shortest exact form.
[[nodiscard]] std::string format_rfc3339_utc(UtcTime time, UtcDesignator designator = UtcDesignator::Z);
// The current time in that form.
[[nodiscard]] std::string rfc3339_utc_now(UtcDesignator designator = UtcDesignator::Z);

} // namespace tarvex
