#include "chat/time_text.hpp"

#include "core/text.hpp"

namespace tarvex::chat {

std::optional<UtcTime> parse_sqlite_datetime(std::string_view text) { return parse_sqlite_datetime_utc(text); }

std::optional<UtcTime> parse_rfc3339(std::string_view text)
{
    // Stored rows may carry trailing white space and a "UTC" designator; the rest is core's
    // strict form.
    auto trimmed = trim_unicode_whitespace(text);
    if (trimmed.data() != text.data())
        return std::nullopt;
    if (trimmed.size() > 3 && trimmed.ends_with("UTC")) {
        std::string zulu(trimmed.substr(0, trimmed.size() - 3));
        zulu.push_back('Z');
        return parse_rfc3339_utc(zulu);
    }
    return parse_rfc3339_utc(trimmed);
}

UtcTime parse_stored_timestamp(std::string_view text)
{
    if (auto plain = parse_sqlite_datetime(text))
        return *plain;
    if (auto with_offset = parse_rfc3339(text))
        return *with_offset;
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

} // namespace tarvex::chat
