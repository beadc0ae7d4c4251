#include "skills/skill_front_matter.hpp"

#include <unicode/uchar.h>

#include "core/text.hpp"

namespace tarvex::skills {

namespace {

std::string_view strip_quote_marks(std::string_view value)
{
    while (!value.empty() && (value.front() == '"' || value.front() == '\''))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\''))
        value.remove_suffix(1);
    return value;
}

// The value inside a quoted scalar, or none when the text is not one: it must open and close
// with an unescaped double quote, hold no other unescaped one and use only the writer's escapes.
std::optional<std::string> decode_quoted_scalar(std::string_view text)
{
    if (text.size() < 2 || text.front() != '"')
        return std::nullopt;
    std::string out;
    std::size_t at = 1;
    while (at < text.size()) {
        char const c = text[at];
        if (c == '"')
            return at + 1 == text.size() ? std::optional<std::string>(std::move(out)) : std::nullopt;
        if (c != '\\') {
            out.push_back(c);
            ++at;
            continue;
        }
        if (at + 1 >= text.size())
            return std::nullopt;
        char const escape = text[at + 1];
        at += 2;
        switch (escape) {
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'n': out.push_back('\n'); break;
        case '0': out.push_back('\0'); break;
        case 'u': {
            if (at >= text.size() || text[at] != '{')
                return std::nullopt;
            auto const close = text.find('}', at);
            if (close == std::string_view::npos || close == at + 1 || close - at - 1 > 6)
                return std::nullopt;
            char32_t code = 0;
            for (auto i = at + 1; i < close; ++i) {
                auto const digit = hex_digit_value(text[i]);
                if (digit < 0)
                    return std::nullopt;
                code = code * 16 + static_cast<char32_t>(digit);
            }
            if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                return std::nullopt;
            append_utf8(out, code);
            at = close + 1;
            break;
        }
        default: return std::nullopt;
        }
    }
    return std::nullopt; // no closing quote
}

bool escaped_as_code_point(char32_t c)
{
    if (c == U' ')
        return false;
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return true;
    default: return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
    }
}

} // namespace

std::string front_matter_value(std::string_view trimmed)
{
    if (auto decoded = decode_quoted_scalar(trimmed))
        return std::move(*decoded);
    return std::string(strip_quote_marks(trimmed));
}

SkillFrontMatter read_skill_front_matter(std::string_view text)
{
    SkillFrontMatter out;
    out.body = text;
    if (!text.starts_with("---\n"))
        return out;
    auto const rest = text.substr(4);
    auto const close = rest.find("\n---");
    if (close == std::string_view::npos)
        return out;
    auto block = rest.substr(0, close);
    while (!block.empty()) {
        auto const end = block.find('\n');
        auto line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        auto const colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        auto const key = trim_unicode_whitespace(line.substr(0, colon));
        auto value = front_matter_value(trim_unicode_whitespace(line.substr(colon + 1)));
        if (value.empty())
            continue;
        if (key == "name")
            out.name = std::move(value);
        else if (key == "description")
            out.description = std::move(value);
    }
    auto body = rest.substr(close + 4);
    while (!body.empty() && (body.front() == '\n' || body.front() == '\r'))
        body.remove_prefix(1);
    out.body = body;
    return out;
}

std::string quote_front_matter_value(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        auto const c = utf8_char_at(text, at);
        auto const bytes = text.substr(at, c.length);
        at += c.length;
        switch (c.value) {
        case U'\\': out += "\\\\"; continue;
        case U'"': out += "\\\""; continue;
        case U'\t': out += "\\t"; continue;
        case U'\r': out += "\\r"; continue;
        case U'\n': out += "\\n"; continue;
        case U'\0': out += "\\0"; continue;
        default: break;
        }
        if (c.valid && escaped_as_code_point(c.value)) {
            static constexpr char digits[] = "0123456789abcdef";
            std::string hex;
            for (auto v = static_cast<std::uint32_t>(c.value); v != 0; v >>= 4)
                hex.insert(hex.begin(), digits[v & 0xF]);
            out += "\\u{" + (hex.empty() ? std::string("0") : hex) + "}";
            continue;
        }
        out += bytes;
    }
    out += '"';
    return out;
}

} // namespace tarvex::skills
