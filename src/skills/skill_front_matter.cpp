#include "skills/skill_front_matter.hpp"

#include <cstdint>
#include <optional>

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


// The lines of a front-matter block, each without its line feed and a carriage return before it.
// A block scalar reads ahead and puts back the line that ends it.
class FrontMatterLines {
public:
    explicit FrontMatterLines(std::string_view block) : rest_(block) {}

    std::optional<std::string_view> next()
    {
        if (done_)
            return std::nullopt;
        auto const end = rest_.find('\n');
        auto line = rest_.substr(0, end);
        before_ = rest_;
        if (end == std::string_view::npos)
            done_ = true;
        else
            rest_.remove_prefix(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        return line;
    }

    // Gives the line last taken to the next call again.
    void put_back()
    {
        rest_ = before_;
        done_ = false;
    }

private:
    std::string_view rest_;
    std::string_view before_;
    bool done_ = false;
};

std::size_t leading_spaces(std::string_view line)
{
    auto const first = line.find_first_not_of(' ');
    return first == std::string_view::npos ? line.size() : first;
}

enum class BlockStyle : std::uint8_t { Literal, Folded };
enum class Chomping : std::uint8_t { Clip, Strip, Keep };

struct BlockScalarHeader {
    BlockStyle style;
    Chomping chomping = Chomping::Clip;
    std::size_t indentation = 0; // the indicator's digit; 0: taken from the first line of text
};

// "|" or ">", then at most one indentation digit and one chomping sign in either order, then
// nothing but a comment. Any other value is a plain one, read as it always was.
std::optional<BlockScalarHeader> block_scalar_header(std::string_view value)
{
    if (value.empty() || (value.front() != '|' && value.front() != '>'))
        return std::nullopt;
    BlockScalarHeader header{value.front() == '|' ? BlockStyle::Literal : BlockStyle::Folded};
    bool signed_ = false;
    std::size_t at = 1;
    for (; at < value.size() && at < 3; ++at) {
        char const c = value[at];
        if ((c == '+' || c == '-') && !signed_) {
            header.chomping = c == '+' ? Chomping::Keep : Chomping::Strip;
            signed_ = true;
        } else if (c >= '1' && c <= '9' && header.indentation == 0) {
            header.indentation = static_cast<std::size_t>(c - '0');
        } else {
            break;
        }
    }
    auto const after = value.substr(at);
    if (after.empty())
        return header;
    if (after.front() != ' ' && after.front() != '\t')
        return std::nullopt;
    auto const comment = after.find_first_not_of(" \t");
    if (comment != std::string_view::npos && after[comment] != '#')
        return std::nullopt;
    return header;
}

// The text of a block scalar whose key line is indented by `parent` spaces, as YAML reads it:
// its lines are those indented further than the key (by the indicator's count, else as the first
// line of text is), a literal keeps their line breaks, a folded one joins lines of text with a
// blank where no empty or further-indented line stands between them, and the chomping sign says
// whether the last line break and the empty lines after it stay. Takes the lines it reads and
// leaves the first that is not its own.
std::string read_block_scalar(FrontMatterLines& lines, std::size_t parent, BlockScalarHeader header)
{
    std::size_t indent = header.indentation == 0 ? 0 : parent + header.indentation;
    std::string out;
    std::size_t breaks = 0; // empty lines since the last line of text
    bool any_text = false;
    bool last_was_plain = false; // the last line of text starts with neither a blank nor a tab
    while (auto line = lines.next()) {
        auto const spaces = leading_spaces(*line);
        bool const blank = spaces == line->size();
        if (blank && (indent == 0 || spaces <= indent)) {
            ++breaks;
            continue;
        }
        if (indent == 0)
            indent = spaces;
        if (spaces < indent || indent <= parent) {
            lines.put_back();
            break;
        }
        auto const text = line->substr(indent);
        bool const plain = text.front() != ' ' && text.front() != '\t';
        if (any_text && header.style == BlockStyle::Folded && last_was_plain && plain)
            out.append(breaks == 0 ? 1 : breaks, breaks == 0 ? ' ' : '\n');
        else
            out.append(breaks + (any_text ? 1 : 0), '\n');
        out += text;
        breaks = 0;
        any_text = true;
        last_was_plain = plain;
    }
    if (header.chomping != Chomping::Strip && any_text)
        out += '\n';
    if (header.chomping == Chomping::Keep)
        out.append(breaks, '\n');
    return out;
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
    FrontMatterLines lines(rest.substr(0, close));
    while (auto line = lines.next()) {
        auto const colon = line->find(':');
        if (colon == std::string_view::npos)
            continue;
        auto const key = trim_unicode_whitespace(line->substr(0, colon));
        auto const written = trim_unicode_whitespace(line->substr(colon + 1));
        std::string value;
        if (auto const header = block_scalar_header(written)) {
            value = read_block_scalar(lines, leading_spaces(*line), *header);
            if (trim_unicode_whitespace(value).empty())
                continue;
        } else {
            value = front_matter_value(written);
            if (value.empty())
                continue;
        }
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
