#include "core/time_text.hpp"

#include <fmt/format.h>

namespace tarvex {

namespace {

template <typename Unit> std::int64_t unix_now_in()
{
    auto const count =
        std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
    return count < 0 ? 0 : static_cast<std::int64_t>(count);
}

} // namespace

std::int64_t unix_seconds_now() { return unix_now_in<std::chrono::seconds>(); }
std::int64_t unix_millis_now() { return unix_now_in<std::chrono::milliseconds>(); }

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

namespace {

// The parts of an RFC 2822 date-time, split at white space and around ",", ":" kept in place.
class Rfc2822Reader {
public:
    explicit Rfc2822Reader(std::string_view text) : text_(text) {}
    void skip_space()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
            ++at_;
    }
    std::string_view word()
    {
        skip_space();
        auto start = at_;
        while (at_ < text_.size() && ((text_[at_] >= 'A' && text_[at_] <= 'Z') || (text_[at_] >= 'a' && text_[at_] <= 'z')))
            ++at_;
        return text_.substr(start, at_ - start);
    }
    std::optional<int> number(std::size_t min_digits, std::size_t max_digits, std::size_t* digits = nullptr)
    {
        skip_space();
        auto start = at_;
        int value = 0;
        while (at_ < text_.size() && at_ - start < max_digits && text_[at_] >= '0' && text_[at_] <= '9')
            value = value * 10 + (text_[at_++] - '0');
        if (at_ - start < min_digits)
            return std::nullopt;
        if (digits != nullptr)
            *digits = at_ - start;
        return value;
    }
    bool take(char c)
    {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    [[nodiscard]] bool peek_digit() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }
    [[nodiscard]] bool at_end()
    {
        skip_space();
        return at_ == text_.size();
    }
    [[nodiscard]] char next() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    void advance() { ++at_; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

bool names_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20))
            return false;
    return true;
}

// The offset in minutes east of UTC of an obsolete zone name.
std::optional<int> obsolete_zone_minutes(std::string_view name)
{
    struct Zone {
        std::string_view name;
        int minutes;
    };
    static constexpr Zone zones[] = {{"UT", 0},         {"GMT", 0},        {"EST", -5 * 60}, {"EDT", -4 * 60},
                                     {"CST", -6 * 60},  {"CDT", -5 * 60},  {"MST", -7 * 60}, {"MDT", -6 * 60},
                                     {"PST", -8 * 60},  {"PDT", -7 * 60}};
    for (auto const& zone : zones)
        if (names_equal(name, zone.name))
            return zone.minutes;
    // Military zones: their signs were published backwards, so the standard reads them as -0000.
    if (name.size() == 1 && name[0] != 'j' && name[0] != 'J')
        return 0;
    return std::nullopt;
}

} // namespace

std::optional<UtcTime> parse_rfc2822_datetime(std::string_view text)
{
    using namespace std::chrono;
    static constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    Rfc2822Reader reader(text);
    reader.skip_space();
    if (!reader.peek_digit()) {
        auto day_name = reader.word();
        bool known = false;
        for (auto name : days)
            known = known || names_equal(day_name, name);
        if (!known || !reader.take(','))
            return std::nullopt;
    }
    auto day = reader.number(1, 2);
    auto month_name = reader.word();
    unsigned month = 0;
    for (unsigned index = 0; index < 12; ++index)
        if (names_equal(month_name, months[index]))
            month = index + 1;
    std::size_t year_digits = 0;
    auto year = reader.number(2, 4, &year_digits);
    if (!day || month == 0 || !year)
        return std::nullopt;
    if (year_digits == 2)
        *year += *year < 50 ? 2000 : 1900;
    else if (year_digits == 3)
        *year += 1900;
    auto hour = reader.number(2, 2);
    if (!hour || !reader.take(':'))
        return std::nullopt;
    auto minute = reader.number(2, 2);
    int second = 0;
    if (!minute)
        return std::nullopt;
    if (reader.take(':')) {
        auto read = reader.number(2, 2);
        if (!read)
            return std::nullopt;
        second = *read;
    }
    int offset_minutes = 0;
    reader.skip_space();
    if (reader.next() == '+' || reader.next() == '-') {
        bool const west = reader.next() == '-';
        reader.advance();
        if (!reader.peek_digit())
            return std::nullopt;
        std::size_t zone_digits = 0;
        auto zone = reader.number(4, 4, &zone_digits);
        if (!zone || *zone % 100 > 59)
            return std::nullopt;
        offset_minutes = (*zone / 100) * 60 + *zone % 100;
        if (west)
            offset_minutes = -offset_minutes;
    } else {
        auto zone = obsolete_zone_minutes(reader.word());
        if (!zone)
            return std::nullopt;
        offset_minutes = *zone;
    }
    if (!reader.at_end() || *hour > 23 || *minute > 59 || second > 60)
        return std::nullopt;
    year_month_day date{std::chrono::year(*year), std::chrono::month(month), std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok())
        return std::nullopt;
    auto instant = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(second) - minutes(offset_minutes);
    return UtcTime(duration_cast<nanoseconds>(instant.time_since_epoch()));
}

} // namespace tarvex
