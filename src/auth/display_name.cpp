// Display names: white space collapsed, controls refused, length counted in characters.
#include "auth/account.hpp"

#include "core/text.hpp"

namespace tarvex::auth {

namespace {

bool is_refused_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

} // namespace

std::optional<std::string> normalize_display_name(std::string_view name)
{
    std::string out;
    std::size_t chars = 0;
    bool pending_blank = false;
    for (std::size_t at = 0; at < name.size();) {
        auto const [c, length, valid] = utf8_char_at(name, at);
        (void)valid; // a malformed byte is a character of its own, refused or kept by its value
        if (is_refused_control(c))
            return std::nullopt;
        if (is_unicode_whitespace(c)) {
            pending_blank = !out.empty();
        } else {
            if (pending_blank) {
                out += ' ';
                ++chars;
                pending_blank = false;
            }
            out.append(name.substr(at, length));
            ++chars;
        }
        at += length;
    }
    if (out.empty() || chars > display_name_max_chars)
        return std::nullopt;
    return out;
}

std::optional<ConfirmedDisplayName> confirmed_display_name(AccountProfile const& profile)
{
    if (profile.profile_status != "complete" || !profile.display_name || !profile.display_name_confirmed_at)
        return std::nullopt;
    auto name = normalize_display_name(*profile.display_name);
    if (!name)
        return std::nullopt;
    auto confirmed = trim_unicode_whitespace(*profile.display_name_confirmed_at);
    if (confirmed.empty())
        return std::nullopt;
    return ConfirmedDisplayName{std::move(*name), std::string(confirmed)};
}

} // namespace tarvex::auth
