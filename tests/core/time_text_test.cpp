#include <gtest/gtest.h>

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
    Case const cases[] = {
        {second, UtcDesignator::Z, "2026-12-17T09:05:07Z"},
        {second + 120ms, UtcDesignator::Z, "2026-12-17T09:05:07.120Z"},
        {second + 5us, UtcDesignator::ZeroOffset, "2026-12-17T09:05:07.000005+00:00"},
        {second + 1ns, UtcDesignator::ZeroOffset, "2026-12-17T09:05:07.000000001+00:00"},
        {UtcTime(sys_days(1970y / January / 1)), UtcDesignator::ZeroOffset, "1970-01-01T00:00:00+00:00"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(format_rfc3339_utc(c.time, c.designator), c.text);
    EXPECT_TRUE(rfc3339_utc_now(UtcDesignator::ZeroOffset).ends_with("+00:00"));
}

} // namespace
} // namespace tarvex
