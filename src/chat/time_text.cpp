#include "chat/time_text.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarvex::chat {

namespace {

using namespace std::chrono;

// Reads exactly `count` ASCII digits at `position`.
std::optional<int> digits(std::string_view text, std::size_t position, std::size_t count)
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

// "YYYY-MM-DD?HH:MM:SS" with the separator checked by the caller; gives the time as UTC.
std::optional<UtcTime> date_and_time(std::string_view text)
{
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    auto year = digits(text, 0, 4);
    auto month = digits(text, 5, 2);
    auto day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2);
    auto minute = digits(text, 14, 2);
    auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second)
        return std::nullopt;
    year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                        std::chrono::day(static_cast<unsigned>(*day))};
    // RFC 3339 allows a leap second; it is folded into the next minute.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    return UtcTime(sys_days(date)) + hours(*hour) + minutes(*minute) + seconds(*second);
}

} // namespace

std::optional<UtcTime> parse_sqlite_datetime(std::string_view text)
{
    if (text.size() != 19 || text[10] != ' ')
        return std::nullopt;
    return date_and_time(text);
}

std::optional<UtcTime> parse_rfc3339(std::string_view text)
{
    // Only trailing white space is allowed; trim both ends and insist nothing left went.
    auto trimmed = trim_unicode_whitespace(text);
    if (trimmed.data() != text.data())
        return std::nullopt;
    text = trimmed;
    if (text.size() < 20)
        return std::nullopt;
    char separator = text[10];
    if (separator != 'T' && separator != 't' && separator != ' ')
        return std::nullopt;
    auto time = date_and_time(text.substr(0, 19));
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
    if (offset == "Z" || offset == "z" || offset == "UTC")
        return time;
    if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':')
        return std::nullopt;
    auto offset_hours = digits(offset, 1, 2);
    auto offset_minutes = digits(offset, 4, 2);
    if (!offset_hours || !offset_minutes || *offset_hours > 23 || *offset_minutes > 59)
        return std::nullopt;
    auto shift = hours(*offset_hours) + minutes(*offset_minutes);
    return offset[0] == '+' ? *time - shift : *time + shift;
}

UtcTime parse_stored_timestamp(std::string_view text)
{
    if (auto plain = parse_sqlite_datetime(text))
        return *plain;
    if (auto with_offset = parse_rfc3339(text))
        return *with_offset;
    return time_point_cast<nanoseconds>(system_clock::now());
}

} // namespace tarvex::chat
