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

std::string format_sqlite_datetime_utc(UtcTime time)
{
    using namespace std::chrono;
    auto day = floor<days>(time);
    year_month_day date{day};
    hh_mm_ss<nanoseconds> clock{time - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count());
}

std::string sqlite_datetime_utc_now()
{
    return format_sqlite_datetime_utc(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

namespace {

std::optional<int> fixed_digits(std::string_view text, std::size_t position, std::size_t count)
{
    if (position + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = position; i < position + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// "YYYY-MM-DD?HH:MM:SS", the separator checked by the caller.
std::optional<UtcTime> calendar_time(std::string_view text)
{
    using namespace std::chrono;
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    auto year_value = fixed_digits(text, 0, 4);
    auto month_value = fixed_digits(text, 5, 2);
    auto day_value = fixed_digits(text, 8, 2);
    auto hour = fixed_digits(text, 11, 2);
    auto minute = fixed_digits(text, 14, 2);
    auto second = fixed_digits(text, 17, 2);
    if (!year_value || !month_value || !day_value || !hour || !minute || !second)
        return std::nullopt;
    year_month_day date{year(*year_value), month(static_cast<unsigned>(*month_value)),
                        day(static_cast<unsigned>(*day_value))};
    // A leap second folds into the next minute.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    return UtcTime(sys_days(date)) + hours(*hour) + minutes(*minute) + seconds(*second);
}

} // namespace

std::optional<UtcTime> parse_rfc3339_utc(std::string_view text)
{
    using namespace std::chrono;
    if (text.size() < 20 || (text[10] != 'T' && text[10] != 't' && text[10] != ' '))
        return std::nullopt;
    auto time = calendar_time(text.substr(0, 19));
    if (!time)
        return std::nullopt;
    std::size_t position = 19;
    if (text[position] == '.') {
        ++position;
        std::int64_t nanos = 0;
        std::size_t count = 0;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
            if (count < 9)
                nanos = nanos * 10 + (text[position] - '0');
            ++count;
            ++position;
        }
        if (count == 0)
            return std::nullopt;
        for (std::size_t i = count; i < 9; ++i)
            nanos *= 10;
        *time += nanoseconds(nanos);
    }
    auto offset = text.substr(position);
    if (offset == "Z" || offset == "z")
        return time;
    if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':')
        return std::nullopt;
    auto offset_hours = fixed_digits(offset, 1, 2);
    auto offset_minutes = fixed_digits(offset, 4, 2);
    if (!offset_hours || !offset_minutes || *offset_hours > 23 || *offset_minutes > 59)
        return std::nullopt;
    auto shift = hours(*offset_hours) + minutes(*offset_minutes);
    return offset[0] == '+' ? *time - shift : *time + shift;
}

std::optional<UtcTime> parse_sqlite_datetime_utc(std::string_view text)
{
    if (text.size() != 19 || text[10] != ' ')
        return std::nullopt;
    return calendar_time(text);
}

} // namespace tarvex
