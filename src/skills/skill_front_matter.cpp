#include "skills/skill_front_matter.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view without_leading_blanks(std::string_view line)
{
    auto const first = line.find_first_not_of(" \t");
    return first == std::string_view::npos ? std::string_view() : line.substr(first);
}

// Appends the code point of `digits` hexadecimal digits at `at`; false when they are not digits
// or name no scalar value.
bool append_hex_code(std::string_view text, std::size_t at, std::size_t digits, std::string& out)
{
    if (digits == 0 || digits > 8 || at + digits > text.size())
        return false;
    char32_t code = 0;
    for (auto i = at; i < at + digits; ++i) {
        auto const digit = hex_digit_value(text[i]);
        if (digit < 0)
            return false;
        code = code * 16 + static_cast<char32_t>(digit);
    }
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return false;
    append_utf8(out, code);
    return true;
}

// One escape of a double-quoted scalar, `at` just past its backslash: YAML's escapes, and the
// writer's "\u{hex}". Moves `at` past it; false for anything else.
bool decode_escape(std::string_view text, std::size_t& at, std::string& out)
{
    if (at >= text.size())
        return false;
    char const escape = text[at++];
    switch (escape) {
    case '0': out.push_back('\0'); return true;
    case 'a': out.push_back('\a'); return true;
    case 'b': out.push_back('\b'); return true;
    case 't':
    case '\t': out.push_back('\t'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'v': out.push_back('\v'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'r': out.push_back('\r'); return true;
    case 'e': out.push_back('\x1B'); return true;
    case ' ':
    case '"':
    case '/':
    case '\'':
    case '\\': out.push_back(escape); return true;
    case 'N': append_utf8(out, U'\u0085'); return true;
    case '_': append_utf8(out, U'\u00A0'); return true;
    case 'L': append_utf8(out, U'\u2028'); return true;
    case 'P': append_utf8(out, U'\u2029'); return true;
    case 'x':
        if (!append_hex_code(text, at, 2, out))
            return false;
        at += 2;
        return true;
    case 'U':
        if (!append_hex_code(text, at, 8, out))
            return false;
        at += 8;
        return true;
    case 'u': {
        if (at < text.size() && text[at] == '{') {
            auto const close = text.find('}', at);
            if (close == std::string_view::npos || !append_hex_code(text, at + 1, close - at - 1, out) ||
                close - at - 1 > 6)
                return false;
            at = close + 1;
            return true;
        }
        if (!append_hex_code(text, at, 4, out))
            return false;
        at += 4;
        return true;
    }
    default: return false;
    }
}

// The white space between two runs of text of a quoted or plain scalar, as YAML folds it: blanks
// within a line stay, a line break with the blanks around it is one space, or one line feed per
// empty line after it.
class Gap {
public:
    // Takes the blanks and line breaks from `at`.
    void take(std::string_view text, std::size_t& at)
    {
        for (; at < text.size() && (is_blank(text[at]) || text[at] == '\n'); ++at) {
            if (text[at] == '\n') {
                if (folding_)
                    ++breaks_;
                blanks_.clear();
                folding_ = true;
            } else if (!folding_) {
                blanks_.push_back(text[at]);
            }
        }
    }
    // An escaped line break: the lines join with nothing between them, and empty lines after it
    // are line feeds.
    void take_escaped_break()
    {
        folding_ = true;
        escaped_ = true;
    }
    bool folds() const { return folding_; }
    // Writes what the gap reads as and starts the next one.
    void append_to(std::string& out)
    {
        if (!folding_)
            out += blanks_;
        else if (escaped_ || breaks_ > 0)
            out.append(breaks_, '\n');
        else
            out.push_back(' ');
        *this = Gap();
    }

private:
    std::string blanks_;
    std::size_t breaks_ = 0; // line breaks after the first
    bool folding_ = false;   // a line break was met
    bool escaped_ = false;
};

// A quoted scalar at the start of `text` (its lines joined by line feeds), read as YAML reads one:
// its line breaks fold as a Gap does, '' in a single-quoted one is one quote, and a double-quoted
// one undoes its escapes. None when it does not close, an escape is none, or anything but blanks
// and a comment follows it on its line.
std::optional<std::string> read_flow_scalar(std::string_view text)
{
    bool const single = text.front() == '\'';
    char const quote = text.front();
    std::string out;
    Gap gap;
    std::size_t at = 1;
    for (;;) {
        while (at < text.size() && !is_blank(text[at]) && text[at] != '\n') {
            char const c = text[at];
            if (single && c == '\'' && at + 1 < text.size() && text[at + 1] == '\'') {
                out.push_back('\'');
                at += 2;
            } else if (c == quote) {
                break;
            } else if (!single && c == '\\' && at + 1 < text.size() && text[at + 1] == '\n') {
                at += 2;
                gap.take_escaped_break();
                break;
            } else if (!single && c == '\\') {
                ++at;
                if (!decode_escape(text, at, out))
                    return std::nullopt;
            } else {
                out.push_back(c);
                ++at;
            }
        }
        if (at >= text.size())
            return std::nullopt;
        if (text[at] == quote && !gap.folds())
            break;
        gap.take(text, at);
        gap.append_to(out);
    }
    auto rest = text.substr(at + 1);
    rest = rest.substr(0, rest.find('\n'));
    auto const after = without_leading_blanks(rest);
    if (!after.empty() && (after.front() != '#' || after.size() == rest.size()))
        return std::nullopt;
    return out;
}

struct PlainScalar {
    std::string text;
    bool folded = false; // it took text from a line below its first
};

// Whether a comment may end a plain value on the line of its key. There the value always read to
// the line's end, and the store's own template writes names and descriptions there as they are.
enum class FirstLine : std::uint8_t { ToItsEnd, Yaml };

// A plain scalar (its lines joined by line feeds) as YAML folds one: each line loses its leading
// and trailing blanks, its lines fold as a Gap does, and a comment (a "#" after a blank or at a
// line's start) ends it, on its first line only as `first` says. Unlike YAML, a colon and a blank
// inside it are text, as flat front matter always read them.
PlainScalar read_plain_scalar(std::string_view text, FirstLine first)
{
    PlainScalar out;
    Gap gap;
    bool past_first_line = first == FirstLine::Yaml;
    std::size_t at = 0;
    for (;;) {
        past_first_line = past_first_line || gap.folds();
        if (at < text.size() && text[at] == '#' && past_first_line)
            break;
        if (at < text.size() && text[at] != '\n' && !is_blank(text[at])) {
            out.folded = out.folded || gap.folds();
            gap.append_to(out.text);
        }
        while (at < text.size() && !is_blank(text[at]) && text[at] != '\n')
            out.text.push_back(text[at++]);
        if (at >= text.size())
            break;
        gap.take(text, at);
    }
    return out;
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
std::vector<std::string_view> block_lines(std::string_view block)
{
    std::vector<std::string_view> lines;
    for (;;) {
        auto const end = block.find('\n');
        auto line = block.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            return lines;
        block.remove_prefix(end + 1);
    }
}

// A line that opens an entry of the front matter's own mapping has text in its first column;
// every other line (indented or blank) belongs to the entry above it.
bool opens_entry(std::string_view line) { return !line.empty() && !is_blank(line.front()); }

// The first line of a value and the lines below it, joined as the scalar readers take them.
std::string joined_lines(std::string_view first, std::span<std::string_view const> below)
{
    std::string out(first);
    for (auto const line : below) {
        out.push_back('\n');
        out += line;
    }
    return out;
}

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

// The text of a block scalar of a top-level key, as YAML reads it: its lines are the indented
// ones below the header (by the indicator's count, else as the first line of text is), a literal
// keeps their line breaks, a folded one joins lines of text with a blank where no empty or
// further-indented line stands between them, and the chomping sign says whether the last line
// break and the empty lines after it stay. A line indented less than its text ends it.
std::string read_block_scalar(std::span<std::string_view const> lines, BlockScalarHeader header)
{
    std::size_t indent = header.indentation;
    std::string out;
    std::size_t breaks = 0; // empty lines since the last line of text
    bool any_text = false;
    bool last_was_plain = false; // the last line of text starts with neither a blank nor a tab
    for (auto const line : lines) {
        auto const spaces = leading_spaces(line);
        bool const blank = spaces == line.size();
        if (blank && (indent == 0 || spaces <= indent)) {
            ++breaks;
            continue;
        }
        if (indent == 0)
            indent = spaces;
        if (spaces < indent || indent == 0)
            break;
        auto const text = line.substr(indent);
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

// A value that starts on the line below its key and is no text: a list, a flow collection or a
// mapping (a colon before a blank or at the line's end).
bool starts_a_collection(std::string_view first)
{
    if (first == "-" || first.starts_with("- ") || first.starts_with("-\t") || first.starts_with('[') ||
        first.starts_with('{') || first.starts_with("? "))
        return true;
    for (auto colon = first.find(':'); colon != std::string_view::npos; colon = first.find(':', colon + 1))
        if (colon + 1 == first.size() || is_blank(first[colon + 1]))
            return true;
    return false;
}

// The text of a top-level key's value: `written` is the rest of its line, trimmed, and `below`
// the lines under it up to the next entry. None when the value is no text.
std::optional<std::string> entry_value(std::string_view written, std::span<std::string_view const> below)
{
    // A block scalar of nothing but blank lines is no value either.
    auto const block = [](std::span<std::string_view const> lines, BlockScalarHeader header) {
        auto text = read_block_scalar(lines, header);
        return trim_unicode_whitespace(text).empty() ? std::nullopt : std::optional<std::string>(std::move(text));
    };
    if (auto const header = block_scalar_header(written))
        return block(below, *header);
    if (written.empty()) {
        // The value begins on the first line below that holds more than a comment.
        auto const first = std::ranges::find_if(below, [](std::string_view line) {
            auto const text = without_leading_blanks(line);
            return !text.empty() && text.front() != '#';
        });
        if (first == below.end())
            return std::nullopt;
        auto const start = without_leading_blanks(*first);
        auto const rest = below.subspan(static_cast<std::size_t>(first - below.begin()) + 1);
        if (auto const header = block_scalar_header(start))
            return block(rest, *header);
        if (start.front() == '"' || start.front() == '\'')
            return read_flow_scalar(joined_lines(start, rest));
        if (starts_a_collection(start))
            return std::nullopt;
        return read_plain_scalar(joined_lines(start, rest), FirstLine::Yaml).text;
    }
    // On the key's own line, a value that is no well-formed quoted scalar, and a plain one that
    // ends there, keep the reading of flat front matter: trimmed, its outer quote marks dropped.
    if (written.front() == '"' || written.front() == '\'') {
        if (auto value = read_flow_scalar(joined_lines(written, below)))
            return value;
        return std::string(strip_quote_marks(written));
    }
    auto plain = read_plain_scalar(joined_lines(written, below), FirstLine::ToItsEnd);
    if (plain.folded)
        return std::move(plain.text);
    return std::string(strip_quote_marks(trim_unicode_whitespace(plain.text)));
}

// Whether a top-level key's value is YAML's truth value true (its core schema, as the runtime's
// reader takes it): a plain scalar that reads true, True or TRUE, on the key's line or below it.
bool reads_as_true(std::string_view written, std::span<std::string_view const> below)
{
    auto start = written;
    auto rest = below;
    if (start.empty()) {
        auto const first = std::ranges::find_if(below, [](std::string_view line) {
            auto const text = without_leading_blanks(line);
            return !text.empty() && text.front() != '#';
        });
        if (first == below.end())
            return false;
        start = without_leading_blanks(*first);
        rest = below.subspan(static_cast<std::size_t>(first - below.begin()) + 1);
    }
    if (start.front() == '"' || start.front() == '\'' || block_scalar_header(start) || starts_a_collection(start))
        return false;
    auto const value = read_plain_scalar(joined_lines(start, rest), FirstLine::Yaml).text;
    return value == "true" || value == "True" || value == "TRUE";
}

} // namespace

SkillFrontMatter read_skill_front_matter(std::string_view text)
{
    SkillFrontMatter out;
    out.body = text;
    // YAML allows blanks after a document marker, and editors leave them.
    if (!text.starts_with("---"))
        return out;
    auto const opening_end = text.find_first_not_of(" \t", 3);
    if (opening_end == std::string_view::npos || text[opening_end] != '\n')
        return out;
    auto const rest = text.substr(opening_end + 1);
    auto const close = rest.find("\n---");
    if (close == std::string_view::npos)
        return out;
    auto const lines = block_lines(rest.substr(0, close));
    for (std::size_t at = 0; at < lines.size();) {
        auto const line = lines[at];
        auto end = at + 1;
        while (end < lines.size() && !opens_entry(lines[end]))
            ++end;
        std::span<std::string_view const> const below(lines.data() + at + 1, end - at - 1);
        at = end;
        // Only the front matter's own keys name and describe the skill: a "name" of an author or
        // a "description" of an input, indented below their own keys, are not these.
        auto const colon = line.find(':');
        if (!opens_entry(line) || colon == std::string_view::npos)
            continue;
        auto const key = trim_unicode_whitespace(line.substr(0, colon));
        auto const written = trim_unicode_whitespace(line.substr(colon + 1));
        if (key == "disable-model-invocation") {
            out.model_invocation = reads_as_true(written, below) ? ModelInvocation::Disabled : ModelInvocation::Allowed;
            continue;
        }
        if (key != "name" && key != "description")
            continue;
        auto value = entry_value(written, below);
        if (!value || value->empty())
            continue;
        (key == "name" ? out.name : out.description) = std::move(*value);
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
