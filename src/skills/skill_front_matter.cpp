#include "skills/skill_front_matter.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// The number of `digits` hexadecimal digits at `at`; none when they are not all digits.
std::optional<char32_t> hex_code(std::string_view text, std::size_t at, std::size_t digits)
{
    if (digits == 0 || digits > 8 || at + digits > text.size())
        return std::nullopt;
    char32_t code = 0;
    for (auto i = at; i < at + digits; ++i) {
        auto const digit = hex_digit_value(text[i]);
        if (digit < 0)
            return std::nullopt;
        code = code * 16 + static_cast<char32_t>(digit);
    }
    return code;
}

bool is_surrogate(char32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

// Appends the code point of `digits` hexadecimal digits at `at`; false when they are not digits
// or name no scalar value.
bool append_hex_code(std::string_view text, std::size_t at, std::size_t digits, std::string& out)
{
    auto const code = hex_code(text, at, digits);
    if (!code || *code > 0x10FFFF || is_surrogate(*code))
        return false;
    append_utf8(out, *code);
    return true;
}

// A "\u" escape of four digits at `at` (just past its "u"): a character, or a high surrogate and
// the "\u" escape of the low one after it, as JSON writers escape a character beyond the BMP.
// Moves `at` past it; false for a lone half, which names no character.
bool append_utf16_escape(std::string_view text, std::size_t& at, std::string& out)
{
    auto const code = hex_code(text, at, 4);
    if (!code)
        return false;
    if (!is_surrogate(*code)) {
        append_utf8(out, *code);
        at += 4;
        return true;
    }
    if (*code > 0xDBFF || text.substr(at + 4, 2) != "\\u")
        return false;
    auto const low = hex_code(text, at + 6, 4);
    if (!low || *low < 0xDC00 || *low > 0xDFFF)
        return false;
    append_utf8(out, 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00));
    at += 10;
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
        return append_utf16_escape(text, at, out);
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
// one undoes its escapes. Its text and where it ends, just past its closing quote; none when it
// does not close or an escape is none.
struct QuotedScalar {
    std::string text;
    std::size_t end = 0;
};
std::optional<QuotedScalar> read_quoted_scalar(std::string_view text)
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
    return QuotedScalar{std::move(out), at + 1};
}

// The same as a whole value: none when anything but blanks and a comment follows it on its line.
std::optional<std::string> read_flow_scalar(std::string_view text)
{
    auto quoted = read_quoted_scalar(text);
    if (!quoted)
        return std::nullopt;
    auto rest = text.substr(quoted->end);
    rest = rest.substr(0, rest.find('\n'));
    auto const after = without_leading_blanks(rest);
    if (!after.empty() && (after.front() != '#' || after.size() == rest.size()))
        return std::nullopt;
    return std::move(quoted->text);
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

// A line that opens an entry of the front matter's own mapping has text in its first column (once
// the block's own indentation is taken off); every other line (indented, blank or a comment)
// belongs to the entry above it.
bool opens_entry(std::string_view line) { return !line.empty() && !is_blank(line.front()) && line.front() != '#'; }

bool holds_text(std::string_view line)
{
    auto const text = without_leading_blanks(line);
    return !text.empty() && text.front() != '#';
}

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

// The node properties YAML allows before a value, in either order: an anchor ("&name") and a tag
// ("!", "!!str", "!local"), each ended by a blank or the line's end.
struct ValueProperties {
    std::string_view anchor; // without its "&"
    std::string_view tag;    // with its marks
};
ValueProperties take_properties(std::string_view& value)
{
    ValueProperties properties;
    while (!value.empty() && (value.front() == '&' || value.front() == '!')) {
        auto const end = value.find_first_of(" \t");
        auto const token = value.substr(0, end);
        bool const anchor = token.front() == '&';
        if ((anchor && (token.size() == 1 || !properties.anchor.empty())) || (!anchor && !properties.tag.empty()))
            break;
        (anchor ? properties.anchor : properties.tag) = anchor ? token.substr(1) : token;
        value = end == std::string_view::npos ? std::string_view() : without_leading_blanks(value.substr(end));
    }
    return properties;
}

// The anchor an alias ("*name") names, when the value is that alias alone (a comment may follow).
std::optional<std::string_view> alias_of(std::string_view value)
{
    if (value.size() < 2 || value.front() != '*')
        return std::nullopt;
    auto const end = value.find_first_of(" \t");
    auto const rest = end == std::string_view::npos ? std::string_view() : without_leading_blanks(value.substr(end));
    if (!rest.empty() && rest.front() != '#')
        return std::nullopt;
    return value.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// Where a top-level key's value is written: the rest of the key's line once its properties are
// taken, or, when nothing is left there, the first line below that holds more than a comment
// (with the properties it begins with), and the lines after it. A "#" that starts the rest of the
// key's line starts a comment after properties, and for a key read as YAML alone (the flag); a
// name or description reads it as text, as flat front matter always did.
struct WrittenValue {
    std::string_view first;
    std::span<std::string_view const> rest;
    bool on_key_line = true;
    ValueProperties properties;
};
enum class KeyLineHash : std::uint8_t { Text, Comment };
WrittenValue locate_value(std::string_view written, std::span<std::string_view const> below, KeyLineHash hash)
{
    WrittenValue value;
    auto const before_properties = written.size();
    value.properties = take_properties(written);
    if (written.starts_with('#') && (hash == KeyLineHash::Comment || written.size() != before_properties))
        written = {};
    value.first = written;
    value.rest = below;
    if (!written.empty())
        return value;
    auto const first = std::ranges::find_if(below, holds_text);
    if (first == below.end()) {
        value.rest = {};
        return value;
    }
    auto start = without_leading_blanks(*first);
    auto const more = take_properties(start);
    if (value.properties.anchor.empty())
        value.properties.anchor = more.anchor;
    if (value.properties.tag.empty())
        value.properties.tag = more.tag;
    value.first = start;
    value.rest = below.subspan(static_cast<std::size_t>(first - below.begin()) + 1);
    value.on_key_line = false;
    return value;
}

// The text of a top-level key's value; none when the value is no text.
std::optional<std::string> entry_value(WrittenValue const& value)
{
    // A block scalar of nothing but blank lines is no value either.
    auto const block = [](std::span<std::string_view const> lines, BlockScalarHeader header) {
        auto text = read_block_scalar(lines, header);
        return trim_unicode_whitespace(text).empty() ? std::nullopt : std::optional<std::string>(std::move(text));
    };
    auto const& start = value.first;
    if (auto const header = block_scalar_header(start))
        return block(value.rest, *header);
    if (start.empty())
        return std::nullopt;
    if (!value.on_key_line) {
        if (start.front() == '"' || start.front() == '\'')
            return read_flow_scalar(joined_lines(start, value.rest));
        if (starts_a_collection(start))
            return std::nullopt;
        return read_plain_scalar(joined_lines(start, value.rest), FirstLine::Yaml).text;
    }
    // On the key's own line, a value that opens a quote but is no well-formed quoted scalar keeps
    // the reading of flat front matter: trimmed, its outer quote marks dropped. A plain value
    // keeps its marks, as YAML reads it: a description that ends in a quoted sentence ends in
    // its closing quotation mark.
    if (start.front() == '"' || start.front() == '\'') {
        if (auto text = read_flow_scalar(joined_lines(start, value.rest)))
            return text;
        return std::string(strip_quote_marks(start));
    }
    auto plain = read_plain_scalar(joined_lines(start, value.rest), FirstLine::ToItsEnd);
    if (plain.folded)
        return std::move(plain.text);
    return std::string(trim_unicode_whitespace(plain.text));
}

// How a value reads as "disable-model-invocation": YAML's truth value true (its core schema, as
// the runtime's reader takes it: a plain true, True or TRUE), something else, or a form the two
// YAML readers part on or the program cannot tell.
enum class FlagReading : std::uint8_t { True, NotTrue, Doubt };

bool plain_true(std::string_view value) { return value == "true" || value == "True" || value == "TRUE"; }

FlagReading flag_reading(WrittenValue const& value)
{
    auto const& start = value.first;
    bool const plain = !start.empty() && start.front() != '"' && start.front() != '\'' && !block_scalar_header(start) &&
                       !starts_a_collection(start);
    auto const text = plain ? read_plain_scalar(joined_lines(start, value.rest), FirstLine::Yaml).text : std::string();
    auto const& tag = value.properties.tag;
    if (tag == "!!bool") {
        if (plain_true(text))
            return FlagReading::True;
        return text == "false" || text == "False" || text == "FALSE" ? FlagReading::NotTrue : FlagReading::Doubt;
    }
    // Another standard tag never makes the truth value; the runtime's reader drops a local or
    // non-specific tag where PyYAML resolves it.
    if (!tag.empty())
        return tag.starts_with("!!") ? FlagReading::NotTrue : FlagReading::Doubt;
    return plain && plain_true(text) ? FlagReading::True : FlagReading::NotTrue;
}

constexpr std::string_view model_invocation_key = "disable-model-invocation";

// A value's text, shared by its anchor and every alias of it, so that a thousand aliases of a
// long text cost one copy.
using SharedText = std::shared_ptr<std::string const>;

SharedText shared(std::optional<std::string> text)
{
    return text && !text->empty() ? std::make_shared<std::string const>(std::move(*text)) : nullptr;
}

// Whether a key is one of the three the program reads.
bool read_key(std::string_view key) { return key == "name" || key == "description" || key == model_invocation_key; }

// What the front matter says of the three keys, as its entries are read one after another.
class FrontMatterKeys {
public:
    explicit FrontMatterKeys(SkillFrontMatter& out) : out_(out) {}

    void take(std::string_view key, SharedText text, FlagReading flag)
    {
        if (key == model_invocation_key) {
            // YAML refuses a key given twice; two that disagree are a doubt.
            flag_ = flags_++ == 0 || flag == flag_ ? flag : FlagReading::Doubt;
            return;
        }
        // A later non-empty value wins; every other key names and describes nothing, though an
        // anchor on its value hands the value on.
        if (text && (key == "name" || key == "description"))
            (key == "name" ? name_ : description_) = std::move(text);
    }
    // Text the program could not read as an entry that names the flag keeps the skill.
    void doubt_if_named(std::string_view text)
    {
        if (text.find(model_invocation_key) != std::string_view::npos)
            doubted_ = true;
    }
    void finish()
    {
        if (name_)
            out_.name = *name_;
        if (description_)
            out_.description = *description_;
        out_.model_invocation = doubted_ || flag_ != FlagReading::NotTrue ? ModelInvocation::Disabled : ModelInvocation::Allowed;
    }

private:
    SkillFrontMatter& out_;
    SharedText name_, description_;
    FlagReading flag_ = FlagReading::NotTrue;
    std::size_t flags_ = 0;
    bool doubted_ = false;
};

// The key of an entry's line and the rest of the line after its colon: a plain key up to the
// first colon, a quoted one (its escapes undone) followed by a colon, or an alias ("*k :", its
// text the value its anchor named). None for a line YAML reads otherwise: a complex key ("? "), a
// key with properties, a flow collection.
struct EntryKey {
    std::string text;
    std::string_view rest;
    std::string_view alias; // the anchor an alias key names; `text` is then still to be found
};
std::optional<EntryKey> entry_key(std::string_view line)
{
    if (line.front() == '*') {
        // The alias ends at a blank: a colon right after its name is part of that name to one
        // YAML reader and ends it to another.
        auto const end = line.find_first_of(" \t");
        auto const after = end == std::string_view::npos ? std::string_view() : without_leading_blanks(line.substr(end));
        auto const alias = line.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
        if (alias.empty() || alias.find(':') != std::string_view::npos || !after.starts_with(':') ||
            (after.size() > 1 && !is_blank(after[1])))
            return std::nullopt;
        return EntryKey{std::string(), after.substr(1), alias};
    }
    if (line.front() == '"' || line.front() == '\'') {
        auto quoted = read_quoted_scalar(line);
        if (!quoted)
            return std::nullopt;
        auto const after = without_leading_blanks(line.substr(quoted->end));
        if (!after.starts_with(':'))
            return std::nullopt;
        return EntryKey{std::move(quoted->text), after.substr(1)};
    }
    bool const indicator_alone = line.size() == 1 || is_blank(line[1]);
    if (std::string_view("&!{[").find(line.front()) != std::string_view::npos ||
        ((line.front() == '?' || line.front() == '-') && indicator_alone))
        return std::nullopt;
    auto const colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return EntryKey{std::string(trim_unicode_whitespace(line.substr(0, colon))), line.substr(colon + 1)};
}

// A value that anchors name: its text and its reading as the flag, for the aliases after it.
struct Anchored {
    SharedText text;
    FlagReading flag;
};

// The block mapping of the front matter, entry by entry. Only the values of the three keys, and
// those an anchor names, are read.
void read_block_mapping(std::span<std::string_view const> lines, FrontMatterKeys& keys)
{
    std::map<std::string, Anchored, std::less<>> anchors;
    bool merge_seen = false;
    for (std::size_t at = 0; at < lines.size();) {
        auto const line = lines[at];
        auto end = at + 1;
        while (end < lines.size() && !opens_entry(lines[end]))
            ++end;
        std::span<std::string_view const> const below(lines.data() + at + 1, end - at - 1);
        at = end;
        // Only the front matter's own keys name and describe the skill: a "name" of an author or
        // a "description" of an input, indented below their own keys, are not these.
        if (!opens_entry(line))
            continue;
        auto key = entry_key(line);
        // A key given through an alias is the text its anchor named above; one of nothing, or of
        // no text, is no key the program can read.
        if (key && !key->alias.empty()) {
            auto const anchored = anchors.find(key->alias);
            if (anchored == anchors.end() || !anchored->second.text)
                key.reset();
            else
                key->text = *anchored->second.text;
        }
        if (!key) {
            // "*k:" is the alias "k" to one YAML reader and a refused "k:" to the other: the text
            // the anchor named may name the flag.
            if (line.front() == '*')
                if (auto const named = anchors.find(line.substr(1, line.find_first_of(": \t") - 1));
                    named != anchors.end() && named->second.text)
                    keys.doubt_if_named(*named->second.text);
            keys.doubt_if_named(joined_lines(line, below));
            continue;
        }
        // A merge ("<<") is made by one of the two readers and not by the other: the mapping it
        // merges may name the flag anywhere in the block.
        if (key->text == "<<") {
            if (!merge_seen)
                keys.doubt_if_named(joined_lines(std::string_view(), lines));
            merge_seen = true;
            continue;
        }
        auto const value = locate_value(trim_unicode_whitespace(key->rest), below,
                                        key->text == model_invocation_key ? KeyLineHash::Comment : KeyLineHash::Text);
        auto const& anchor = value.properties.anchor;
        if (!read_key(key->text) && anchor.empty())
            continue;
        SharedText text;
        FlagReading flag = FlagReading::NotTrue;
        // An alias stands for the value its anchor names; one of nothing (or of a value below
        // another key) the program cannot tell, and as text it reads as written.
        auto const alias = alias_of(value.first);
        auto const anchored = alias ? anchors.find(*alias) : anchors.end();
        if (anchored != anchors.end()) {
            text = anchored->second.text;
            flag = anchored->second.flag;
        } else {
            // A value is read as its key takes it, and both ways when an anchor names it.
            bool const flag_key = key->text == model_invocation_key;
            if (!flag_key || !anchor.empty())
                text = shared(entry_value(value));
            if (flag_key || !anchor.empty())
                flag = alias ? FlagReading::Doubt : flag_reading(value);
        }
        if (!anchor.empty())
            anchors.insert_or_assign(std::string(anchor), Anchored{text, flag});
        keys.take(key->text, std::move(text), flag);
    }
}

// A front matter written as one flow mapping ("{name: x, description: y}", over one line or
// several): its entries, keys and values plain or quoted scalars, a nested collection as no text.
// None for anything else in it (properties, an alias, a key without its colon).
struct FlowEntry {
    std::string key;
    std::optional<std::string> text;
    bool plain = false;
};

class FlowMappingReader {
public:
    explicit FlowMappingReader(std::string_view text) : text_(text) {}

    std::optional<std::vector<FlowEntry>> read()
    {
        std::vector<FlowEntry> entries;
        skip_space();
        if (!take('{'))
            return std::nullopt;
        for (;;) {
            skip_space();
            if (take('}'))
                break;
            auto key = scalar();
            skip_space();
            if (!key || !key->text || !take(':'))
                return std::nullopt;
            skip_space();
            FlowEntry entry{std::move(*key->text), std::nullopt, false};
            if (peek('{') || peek('[')) {
                if (!skip_collection())
                    return std::nullopt;
            } else if (!peek(',') && !peek('}')) {
                auto value = scalar();
                if (!value)
                    return std::nullopt;
                entry.text = std::move(value->text);
                entry.plain = value->plain;
            }
            entries.push_back(std::move(entry));
            skip_space();
            if (take(','))
                continue;
            if (take('}'))
                break;
            return std::nullopt;
        }
        skip_space();
        if (at_ != text_.size())
            return std::nullopt;
        return entries;
    }

private:
    struct Scalar {
        std::optional<std::string> text;
        bool plain = false;
    };

    bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
    bool take(char c)
    {
        if (!peek(c))
            return false;
        ++at_;
        return true;
    }
    // Blanks, line breaks and comments.
    void skip_space()
    {
        while (at_ < text_.size()) {
            char const c = text_[at_];
            if (is_blank(c) || c == '\n') {
                ++at_;
            } else if (c == '#' && (at_ == 0 || is_blank(text_[at_ - 1]) || text_[at_ - 1] == '\n')) {
                auto const line_end = text_.find('\n', at_);
                at_ = line_end == std::string_view::npos ? text_.size() : line_end;
            } else {
                return;
            }
        }
    }
    std::optional<Scalar> scalar()
    {
        if (at_ >= text_.size())
            return std::nullopt;
        if (peek('"') || peek('\'')) {
            auto quoted = read_quoted_scalar(text_.substr(at_));
            if (!quoted)
                return std::nullopt;
            at_ += quoted->end;
            return Scalar{std::move(quoted->text), false};
        }
        if (std::string_view("&*!|>%@`,{}[]#").find(text_[at_]) != std::string_view::npos)
            return std::nullopt;
        // A plain scalar ends at a flow indicator, a colon before a blank, a line's end or a comment.
        auto const start = at_;
        while (at_ < text_.size()) {
            char const c = text_[at_];
            if (c == ',' || c == '{' || c == '}' || c == '[' || c == ']')
                break;
            if (c == ':' && (at_ + 1 == text_.size() || is_blank(text_[at_ + 1]) || text_[at_ + 1] == '\n' ||
                             std::string_view(",{}[]").find(text_[at_ + 1]) != std::string_view::npos))
                break;
            if (c == '#' && at_ > start && (is_blank(text_[at_ - 1]) || text_[at_ - 1] == '\n'))
                break;
            ++at_;
        }
        return Scalar{read_plain_scalar(text_.substr(start, at_ - start), FirstLine::Yaml).text, true};
    }
    // A nested flow collection, its quoted scalars passed whole; false when it does not close.
    bool skip_collection()
    {
        std::size_t depth = 0;
        while (at_ < text_.size()) {
            char const c = text_[at_];
            if (c == '"' || c == '\'') {
                auto quoted = read_quoted_scalar(text_.substr(at_));
                if (!quoted)
                    return false;
                at_ += quoted->end;
                continue;
            }
            ++at_;
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return true;
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// The lines without the indentation YAML lets a whole block have: that of its first line of text,
// taken off every line as far as it has it.
std::vector<std::string_view> without_block_indentation(std::vector<std::string_view> lines)
{
    auto const first = std::ranges::find_if(lines, holds_text);
    if (first == lines.end())
        return lines;
    auto const indentation = leading_spaces(*first);
    if (indentation == 0)
        return lines;
    for (auto& line : lines)
        line.remove_prefix(std::min(indentation, leading_spaces(line)));
    return lines;
}

} // namespace

SkillFrontMatter read_skill_front_matter(std::string_view text)
{
    SkillFrontMatter out;
    out.body = text;
    // YAML allows blanks after a document marker, and a comment after them; editors leave both.
    if (!text.starts_with("---"))
        return out;
    auto opening_end = text.find_first_not_of(" \t", 3);
    if (opening_end != std::string_view::npos && opening_end > 3 && text[opening_end] == '#')
        opening_end = text.find('\n', opening_end);
    if (opening_end == std::string_view::npos || text[opening_end] != '\n')
        return out;
    auto const rest = text.substr(opening_end + 1);
    auto const close = rest.find("\n---");
    if (close == std::string_view::npos)
        return out;
    auto const lines = without_block_indentation(block_lines(rest.substr(0, close)));
    FrontMatterKeys keys(out);
    auto const first = std::ranges::find_if(lines, holds_text);
    if (first != lines.end() && without_leading_blanks(*first).starts_with('{')) {
        auto const joined = joined_lines(std::string_view(), std::span(lines).subspan(static_cast<std::size_t>(first - lines.begin())));
        if (auto entries = FlowMappingReader(joined).read()) {
            for (auto& entry : *entries) {
                auto const flag = entry.plain && entry.text && plain_true(*entry.text) ? FlagReading::True : FlagReading::NotTrue;
                keys.take(entry.key, shared(std::move(entry.text)), flag);
            }
        } else {
            keys.doubt_if_named(joined);
        }
    } else {
        read_block_mapping(lines, keys);
    }
    keys.finish();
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
