#include "bug_report/redaction.hpp"

#include "core/text.hpp"

namespace tarvex::bug_report {

std::string redact_text(std::string_view text)
{
    std::string safe = utf8_lossy(text);
    // Cap by characters, not bytes, so a multi-byte character is never cut in half.
    std::size_t characters = 0;
    for (std::size_t at = 0; at < safe.size(); ++at) {
        if ((static_cast<unsigned char>(safe[at]) & 0xC0) == 0x80)
            continue;
        if (characters == redacted_text_max_chars) {
            safe.resize(at);
            safe += "...[TRUNCATED]";
            return safe;
        }
        ++characters;
    }
    return safe;
}

nlohmann::json redact_field_value(std::string_view, nlohmann::json const& value)
{
    if (value.is_string())
        return redact_text(value.get_ref<std::string const&>());
    return value;
}

} // namespace tarvex::bug_report
