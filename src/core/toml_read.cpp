#include "core/toml_read.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarvex {
namespace {

bool is_bare_key_char(char c)
{
    // Bytes past ASCII count as key characters too: a reader that takes more keys than TOML 1.0
    // counts more levels, never fewer.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// A quoted key's name: literal text as it stands, a basic string's escapes undone, so that
// `"a"`, `a` and `"\u0061"` name one key, as toml++ reads them.
std::string decode_basic_key(std::string_view inner)
{
    std::string out;
    out.reserve(inner.size());
    for (std::size_t at = 0; at < inner.size(); ++at) {
        if (inner[at] != '\\' || at + 1 >= inner.size()) {
            out.push_back(inner[at]);
            continue;
        }
        char const escape = inner[++at];
        std::size_t digits = escape == 'u' ? 4 : escape == 'U' ? 8 : 0;
        if (digits != 0) {
            char32_t code = 0;
            bool whole = at + digits < inner.size();
            for (std::size_t i = 1; whole && i <= digits; ++i) {
                auto const digit = hex_digit_value(inner[at + i]);
                whole = digit >= 0;
                code = code * 16 + static_cast<char32_t>(digit < 0 ? 0 : digit);
            }
            if (whole && code <= 0x10FFFF) {
                append_utf8(out, code);
                at += digits;
                continue;
            }
        }
        switch (escape) {
        case 'b': out.push_back('\b'); break;
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'f': out.push_back('\f'); break;
        case 'r': out.push_back('\r'); break;
        case 'e': out.push_back('\x1b'); break;
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        default:
            out.push_back('\\');
            out.push_back(escape);
        }
    }
    return out;
}

// The paths that "[[...]]" headers declared arrays of tables, as a tree of their segments. A
// later header through such a path lands in the array's last element: a level deeper than its
// segments alone say.
class ArrayTablePaths {
public:
    using Node = std::optional<std::size_t>;
    static constexpr std::size_t root = 0;

    [[nodiscard]] Node step(Node from, std::string const& segment) const
    {
        if (!from)
            return std::nullopt;
        auto found = steps_.find(std::pair(*from, segment));
        return found == steps_.end() ? Node() : Node(found->second);
    }
    [[nodiscard]] bool is_array(Node node) const { return node && arrays_[*node]; }

    void add(std::vector<std::string> path)
    {
        std::size_t at = root;
        for (auto& segment : path) {
            auto [found, added] = steps_.try_emplace(std::pair(at, std::move(segment)), arrays_.size());
            if (added)
                arrays_.push_back(false);
            at = found->second;
        }
        arrays_[at] = true;
    }

private:
    std::map<std::pair<std::size_t, std::string>, std::size_t> steps_;
    std::vector<bool> arrays_{false};
};

// One pass over the text with a stack of its own for the open inline tables and arrays. Depths
// count levels as JSON does: the root table is 1, a table or array inside a level-n table is
// n + 1.
class NestingScanner {
public:
    NestingScanner(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

    std::optional<TomlParseFailure> run()
    {
        // toml++ passes over a byte-order mark at the start, and so does the count.
        if (text_.starts_with("\xEF\xBB\xBF"))
            at_ = 3;
        while (!failure_) {
            skip_space_and_comments();
            if (at_ >= text_.size())
                break;
            auto const before = at_;
            step();
            // Every step takes at least one byte, whatever the text holds.
            if (at_ == before)
                ++at_;
        }
        return failure_;
    }

private:
    enum class Kind { Table, Array };
    struct Open {
        Kind kind;
        std::size_t depth;
    };

    void step()
    {
        if (open_.empty()) {
            if (text_[at_] == '[')
                header();
            else
                key_value(table_depth_);
            // What follows a header or a key's value on its line is a comment, or an error at
            // which toml++ stops.
            if (open_.empty())
                skip_line();
            return;
        }
        auto const open = open_.back();
        char const c = text_[at_];
        if (c == ',') {
            ++at_;
            return;
        }
        if (c == (open.kind == Kind::Array ? ']' : '}')) {
            ++at_;
            open_.pop_back();
            if (open_.empty())
                skip_line();
            return;
        }
        if (open.kind == Kind::Array)
            value(open.depth);
        else
            key_value(open.depth);
    }

    // A header "[a.b]" or "[[a.b]]": the depth of the table the next keys go into.
    void header()
    {
        ++at_;
        bool const array = at_ < text_.size() && text_[at_] == '[';
        if (array)
            ++at_;
        std::vector<std::string> path;
        ArrayTablePaths::Node node = ArrayTablePaths::root;
        std::size_t depth = 1;
        for (;;) {
            skip_blanks();
            auto const start = at_;
            auto segment = read_key_segment();
            if (!segment)
                break;
            node = array_tables_.step(node, *segment);
            path.push_back(std::move(*segment));
            skip_blanks();
            bool const last = at_ >= text_.size() || text_[at_] != '.';
            depth += ((array && last) || array_tables_.is_array(node)) ? 2 : 1;
            if (depth > max_depth_)
                return fail(start);
            if (last)
                break;
            ++at_;
        }
        if (array && !path.empty())
            array_tables_.add(std::move(path));
        table_depth_ = depth;
    }

    // "a.b.c = value" inside a table at `depth`: each segment but the last opens a table.
    void key_value(std::size_t depth)
    {
        std::size_t segments = 0;
        for (;;) {
            skip_blanks();
            auto const start = at_;
            if (!read_key_segment())
                break;
            ++segments;
            if (depth + segments - 1 > max_depth_)
                return fail(start);
            skip_blanks();
            if (at_ >= text_.size() || text_[at_] != '.')
                break;
            ++at_;
        }
        if (segments == 0)
            return;
        skip_blanks();
        if (at_ >= text_.size() || text_[at_] != '=')
            return;
        ++at_;
        value(depth + segments - 1);
    }

    // A value held by a table or array at `depth`.
    void value(std::size_t depth)
    {
        skip_blanks();
        if (at_ >= text_.size())
            return;
        char const c = text_[at_];
        if (c == '{' || c == '[') {
            if (depth + 1 > max_depth_)
                return fail(at_);
            open_.push_back({c == '[' ? Kind::Array : Kind::Table, depth + 1});
            ++at_;
            return;
        }
        if (c == '"' || c == '\'') {
            skip_string();
            return;
        }
        // A number, a boolean or a date-time (which may hold a space).
        while (at_ < text_.size() && std::string_view(",]}#\n").find(text_[at_]) == std::string_view::npos)
            ++at_;
    }

    // A bare or quoted key's name; none where no key starts.
    std::optional<std::string> read_key_segment()
    {
        if (at_ >= text_.size())
            return std::nullopt;
        auto const start = at_;
        char const c = text_[at_];
        if (c == '"' || c == '\'') {
            skip_string();
            auto const end = at_ > start + 1 && text_[at_ - 1] == c ? at_ - 1 : at_;
            auto const inner = text_.substr(start + 1, end - start - 1);
            return c == '"' ? decode_basic_key(inner) : std::string(inner);
        }
        if (!is_bare_key_char(c))
            return std::nullopt;
        while (at_ < text_.size() && is_bare_key_char(text_[at_]))
            ++at_;
        return std::string(text_.substr(start, at_ - start));
    }

    // A string of any of the four kinds, from its opening quote. A single-line string ends at
    // its line's end at the latest.
    void skip_string()
    {
        char const quote = text_[at_];
        std::string const triple(3, quote);
        bool const escapes = quote == '"';
        if (text_.compare(at_, 3, triple) == 0) {
            at_ += 3;
            while (at_ < text_.size()) {
                if (escapes && text_[at_] == '\\') {
                    at_ += 2;
                    continue;
                }
                if (text_.compare(at_, 3, triple) == 0) {
                    at_ += 3;
                    // Up to two quotes right before the closing ones belong to the text.
                    for (int extra = 0; extra < 2 && at_ < text_.size() && text_[at_] == quote; ++extra)
                        ++at_;
                    return;
                }
                ++at_;
            }
            at_ = text_.size();
            return;
        }
        ++at_;
        while (at_ < text_.size() && text_[at_] != '\n') {
            char const c = text_[at_++];
            if (c == quote)
                return;
            if (escapes && c == '\\' && at_ < text_.size() && text_[at_] != '\n')
                ++at_;
        }
    }

    void skip_blanks()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t'))
            ++at_;
    }

    void skip_space_and_comments()
    {
        while (at_ < text_.size()) {
            char const c = text_[at_];
            if (c == '#') {
                while (at_ < text_.size() && text_[at_] != '\n')
                    ++at_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++at_;
            } else {
                return;
            }
        }
    }

    void skip_line()
    {
        auto const end = text_.find('\n', at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
    }

    void fail(std::size_t offset)
    {
        auto const line_start = text_.rfind('\n', offset == 0 ? 0 : offset - 1);
        auto const from = line_start == std::string_view::npos || offset == 0 ? 0 : line_start + 1;
        std::uint32_t column = 1;
        for (auto i = from; i < offset; ++i)
            column += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80 ? 1 : 0;
        auto const line = 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
        failure_ = TomlParseFailure{fmt::format("tables and arrays nested deeper than {} levels", max_depth_),
                                    static_cast<std::uint32_t>(line), column};
    }

    std::string_view text_;
    std::size_t max_depth_;
    std::size_t at_ = 0;
    std::size_t table_depth_ = 1;
    std::vector<Open> open_;
    ArrayTablePaths array_tables_;
    std::optional<TomlParseFailure> failure_;
};

} // namespace

std::optional<TomlParseFailure> toml_nesting_failure(std::string_view text, std::size_t max_depth)
{
    return NestingScanner(text, max_depth).run();
}

std::expected<toml::table, TomlParseFailure> parse_toml_text(std::string_view text, std::size_t max_depth)
{
    if (auto deep = toml_nesting_failure(text, max_depth))
        return std::unexpected(std::move(*deep));
    try {
        return toml::parse(text);
    } catch (toml::parse_error const& error) {
        auto const& where = error.source().begin;
        return std::unexpected(TomlParseFailure{std::string(error.description()), where.line, where.column});
    }
}

} // namespace tarvex
