#include "core/time_text.hpp"

#include <fmt/format.h>

namespace tarvex {

std::string format_rfc3339_utc(UtcTime time, UtcDesignator designator)
{
    using namespace std::chrono;
    auto day = floor<days>(time);
    year_month_day date{day};
    hh_mm_ss<nanoseconds> clock{time - day};
    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                            static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                            clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    auto nanos = clock.subseconds().count();
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            text += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            text += fmt::format(".{:06}", nanos / 1'000);
        else
            text += fmt::format(".{:09}", nanos);
    }
    text += designator == UtcDesignator::Z ? "Z" : "+00:00";
    return text;
}

std::string rfc3339_utc_now(UtcDesignator designator)
{
    return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                              designator);
}

} // namespace tarvex
