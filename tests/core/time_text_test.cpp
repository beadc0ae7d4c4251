/*
 * Checks the writing of UTC times as RFC 3339 text and the reading of RFC 2822 dates against fixed
 * instants. The reader turns each accepted zone into UTC, so several spellings must give the same
 * noon, and refused texts give an empty optional.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/time_text.hpp"

namespace tarvex {
namespace {

TEST(TimeTextTest, FractionsTakeTheShortestExactFormAndTheChosenDesignator)
{
    using namespace std::chrono;
    auto const second = UtcTime(sys_days(2026y / December / 17) + 9h + 5min + 7s);
    struct Case {
        UtcTime time;
        UtcDesignator designator;
        std::string_view text;
    };
    // The fraction has no digits, or three, six or nine, whichever is the first that loses
    // nothing: 120 ms is written .120 and 5 us is written .000005.
    Case const cases[] = {
        {second, UtcDesignator::Z, "2026-12-17T09:05:07Z"},
        {second + 120ms, UtcDesignator::Z, "2026-12-17T09:05:07.120Z"},
        {second + 5us, UtcDesignator::ZeroOffset, "2026-12-17T09:05:07.000005+00:00"},
        {second + 1ns, UtcDesignator::ZeroOffset, "2026-12-17T09:05:07.000000001+00:00"},
        {UtcTime(sys_days(1970y / January / 1)), UtcDesignator::ZeroOffset, "1970-01-01T00:00:00+00:00"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(format_rfc3339_utc(c.time, c.designator), c.text);
    // The current time cannot be compared with a fixed text, so only the designator at the end is
    // checked.
    EXPECT_TRUE(rfc3339_utc_now(UtcDesignator::ZeroOffset).ends_with("+00:00"));
}

TEST(TimeTextTest, Rfc2822DatesInTheirCurrentAndObsoleteForms)
{
    using namespace std::chrono;
    auto const noon = UtcTime(sys_days(2025y / June / 10) + 12h);
    struct Case {
        std::string_view text;
        std::optional<UtcTime> time;
    };
    // The offset is subtracted to reach UTC: 14:00 +0200 is 12:00, and 12:00:07 -0030 is 12:30:07.
    // EDT is four hours behind UTC and PDT seven. Short years are widened: 25 gives 2025, 99 gives
    // 1999, and the three-digit 125 is added to 1900. The weekday may be left out, but if it
    // stands there it needs a known name and its comma.
    Case const cases[] = {
        {"Tue, 10 Jun 2025 12:00:00 GMT", noon},
        {"10 Jun 2025 12:00:00 +0000", noon},
        {"tue,10 jun 2025 14:00 +0200", noon},
        {"  Tue, 10 Jun 2025\t08:00:00 EDT ", noon},
        {"Tue, 10 Jun 25 05:00:00 PDT", noon},
        {"Tue, 10 Jun 125 12:00:00 UT", UtcTime(sys_days(2025y / June / 10) + 12h)},
        {"Tue, 10 Jun 99 12:00:00 Z", UtcTime(sys_days(1999y / June / 10) + 12h)},
        {"Tue, 10 Jun 2025 12:00:07 -0030", noon + 30min + 7s},
        {"Tue, 30 Feb 2025 12:00:00 GMT", std::nullopt},
        {"Tue 10 Jun 2025 12:00:00 GMT", std::nullopt},
        {"Xyz, 10 Jun 2025 12:00:00 GMT", std::nullopt},
        {"10 Juni 2025 12:00:00 GMT", std::nullopt},
        {"10 Jun 2025 24:00:00 GMT", std::nullopt},
        {"10 Jun 2025 12:00:00 +0060", std::nullopt},
        {"10 Jun 2025 12:00:00 GMT later", std::nullopt},
        {"10 Jun 2025 12:00:00", std::nullopt},
        {"2025-06-10T12:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_rfc2822_datetime(c.text), c.time) << c.text;
}

} // namespace
} // namespace tarvex
