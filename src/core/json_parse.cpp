// Parsing JSON text without exceptions: a builder that refuses nesting past the limit the moment
// a container opens, keeps the first or the last of a repeated member, and remembers repeated
// keys for the record reader; lone surrogate escapes are refused, or replaced in a text it refused,
// which is then parsed again. A refused text can still name a few of its members, read leniently.

#include "core/json_read.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarvex {

namespace {

// The parser's text ends with the token it was reading, which for an unterminated string is the
// rest of the input: only its beginning is kept.
constexpr std::size_t malformed_text_bytes = 512;

std::string malformed_text(char const* what) { return malformed_json_text(what); }

// Where the first "\uXXXX" escape of a surrogate without its partner begins, at `from` or after;
// npos when there is none.
std::size_t next_lone_surrogate_escape(std::string_view text, std::size_t from);

// Builds the value from the parser's events without recursion, refusing a container that would
// stand deeper than the limit the moment it opens.
class LimitedBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    LimitedBuilder(JsonParseOptions const& options, bool track_repeated_keys)
        : max_depth_(options.max_depth),
          keep_first_(options.repeated_keys == RepeatedKeys::KeepFirst),
          track_repeated_keys_(track_repeated_keys)
    {
    }

    JsonDocument document;
    std::optional<JsonParseFailure> failure;

    bool null() { return place(json(nullptr)); }
    bool boolean(bool value) { return place(json(value)); }
    bool number_integer(number_integer_t value) { return place(json(value)); }
    bool number_unsigned(number_unsigned_t value) { return place(json(value)); }
    bool number_float(number_float_t value, string_t const&) { return place(json(value)); }
    bool string(string_t& value) { return place(json(std::move(value))); }
    bool binary(binary_t&)
    {
        failure = JsonParseFailure{JsonParseFailureKind::Malformed, "binary values are not JSON"};
        return false;
    }
    bool start_object(std::size_t) { return open(json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }

    bool key(string_t& name)
    {
        auto& frame = frames_.back();
        if (track_repeated_keys_ && frames_.size() == 1)
            document.root_keys.push_back(name);
        bool repeated = false;
        if (track_repeated_keys_ || keep_first_)
            repeated = !frame.keys.insert(name).second;
        if (repeated && track_repeated_keys_ && !frame.discarding)
            document.repeated_keys.emplace(frame.where.to_string(), name);
        // Inside a dropped value everything is dropped with it; only the outermost drop resets
        // the scratch value, when nothing open points into it any more.
        frame.element_discarded = repeated && keep_first_ && !frame.discarding;
        if (frame.element_discarded) {
            // The value is still parsed (and its nesting checked), then dropped.
            discarded_ = json();
            frame.element = &discarded_;
        } else {
            frame.element = &(*frame.value)[name];
        }
        if (track_repeated_keys_)
            frame.key = std::move(name);
        return true;
    }

    bool parse_error(std::size_t position, std::string const& token, nlohmann::detail::exception const& error)
    {
        failure = json_parse_error_failure(position, token, error);
        return false;
    }

private:
    struct Frame {
        json* value;
        json::json_pointer where;   // kept only when repeated keys are tracked
        std::set<std::string> keys; // objects only, when tracked or keeping the first value
        std::string key;            // objects: the member being read, when tracked
        json* element = nullptr;    // objects: where that member goes
        bool element_discarded = false;
        bool discarding = false; // inside a value that is dropped: nothing in it is recorded
    };

    // Puts a value where the parser stands. Containers stay where they are put while they are
    // open: nothing is added to their parent until they close.
    json* slot(json value)
    {
        if (frames_.empty()) {
            document.root = std::move(value);
            return &document.root;
        }
        auto& top = frames_.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(value));
            return &top.value->back();
        }
        *top.element = std::move(value);
        return top.element;
    }

    bool place(json value)
    {
        slot(std::move(value));
        return true;
    }

    bool open(json container)
    {
        if (frames_.size() >= max_depth_) {
            failure = JsonParseFailure{JsonParseFailureKind::TooDeep, nesting_limit_text(max_depth_)};
            return false;
        }
        json::json_pointer where;
        bool discarding = false;
        if (!frames_.empty()) {
            auto const& top = frames_.back();
            discarding = top.discarding || (top.value->is_object() && top.element_discarded);
            if (track_repeated_keys_)
                where = top.value->is_array() ? top.where / top.value->size() : top.where / top.key;
        }
        auto* value = slot(std::move(container));
        Frame frame{value, std::move(where)};
        frame.discarding = discarding;
        frames_.push_back(std::move(frame));
        return true;
    }

    bool close()
    {
        frames_.pop_back();
        return true;
    }

    std::size_t max_depth_;
    bool keep_first_;
    bool track_repeated_keys_;
    std::vector<Frame> frames_;
    json discarded_;
};

std::expected<JsonDocument, JsonParseFailure> parse_limited_once(std::string_view text, JsonParseOptions options,
                                                                 bool track_repeated_keys);

std::string mark_out_of_range_numbers(std::string_view text);

std::expected<JsonDocument, JsonParseFailure> parse_limited(std::string_view text, JsonParseOptions options,
                                                            bool track_repeated_keys)
{
    auto parsed = parse_limited_once(text, options, track_repeated_keys);
    // A lone surrogate escape is looked for only in a text the parser refused: the texts that hold
    // none cost nothing more, and one that does is parsed again with each replaced.
    std::string replaced;
    if (!parsed && parsed.error().kind == JsonParseFailureKind::Malformed &&
        options.lone_surrogates == LoneSurrogates::Replace &&
        next_lone_surrogate_escape(text, 0) != std::string_view::npos) {
        replaced = replace_lone_surrogate_escapes(text);
        text = replaced;
        parsed = parse_limited_once(text, options, track_repeated_keys);
    }
    // The same for numbers out of range, where the reader asks for them marked.
    if (!parsed && parsed.error().kind == JsonParseFailureKind::NumberOutOfRange &&
        options.out_of_range_numbers == OutOfRangeNumbers::Mark)
        return parse_limited_once(mark_out_of_range_numbers(text), options, track_repeated_keys);
    return parsed;
}

// The text with each number that overflows a double written as the marker string instead. The
// scan follows strings (a digit inside one is text) and reads every other number as the parser
// does; what it cannot make sense of is left for the parser to refuse.
std::string mark_out_of_range_numbers(std::string_view text)
{
    static std::string const marker = json(std::string(out_of_range_number_marker)).dump();
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        char const c = text[at];
        if (c == '"') {
            auto end = at + 1;
            while (end < text.size() && text[end] != '"')
                end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
            out.append(text.substr(at, end - at));
            at = end;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            out.push_back(c);
            ++at;
            continue;
        }
        auto end = at + 1;
        while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos)
            ++end;
        std::string const token(text.substr(at, end - at));
        if (std::isinf(std::strtod(token.c_str(), nullptr)))
            out += marker;
        else
            out += token;
        at = end;
    }
    return out;
}

std::expected<JsonDocument, JsonParseFailure> parse_limited_once(std::string_view text, JsonParseOptions options,
                                                                 bool track_repeated_keys)
{
    // Plain text (a streamed reply's frames among it) is read in one pass: nlohmann's lexer reads
    // a character at a time. Repeated keys kept first or listed are the full parser's.
    if (!track_repeated_keys && options.repeated_keys == RepeatedKeys::KeepLast) {
        if (auto plain = read_plain_json(text, options.max_depth)) {
            JsonDocument document;
            document.root = std::move(*plain);
            return document;
        }
    }
    LimitedBuilder builder(options, track_repeated_keys);
    bool parsed = false;
    try {
        parsed = sax_parse_json_text(text, builder);
    } catch (std::exception const& error) {
        return std::unexpected(JsonParseFailure{JsonParseFailureKind::Malformed, malformed_text(error.what())});
    }
    if (!parsed) {
        if (builder.failure)
            return std::unexpected(std::move(*builder.failure));
        return std::unexpected(JsonParseFailure{JsonParseFailureKind::Malformed, "malformed JSON"});
    }
    return std::move(builder.document);
}

// The code unit of a "\uXXXX" escape starting at `at`, or none.
std::optional<unsigned> escape_unit(std::string_view text, std::size_t at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        auto digit = hex_digit_value(text[i]);
        if (digit < 0)
            return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
}

std::size_t next_lone_surrogate_escape(std::string_view text, std::size_t from)
{
    // Backslashes are few in most texts: the search jumps from one to the next.
    for (auto at = text.find('\\', from); at != std::string_view::npos; at = text.find('\\', at)) {
        auto unit = escape_unit(text, at);
        if (!unit) {
            // Any other escape, "\\" included, is passed whole so that its second character is
            // never taken for the start of an escape.
            at += 2;
            continue;
        }
        if (*unit >= 0xDC00 && *unit <= 0xDFFF)
            return at;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            auto next = escape_unit(text, at + 6);
            if (!next || *next < 0xDC00 || *next > 0xDFFF)
                return at;
            at += 12;
            continue;
        }
        at += 6;
    }
    return std::string_view::npos;
}

// The end of the string whose opening quote stands at `at`: the place after its closing quote,
// or npos when the text ends inside it. Only quotes and backslashes are looked at.
std::size_t lenient_string_end(std::string_view text, std::size_t at)
{
    for (auto i = at + 1; i < text.size();) {
        auto next = text.find_first_of("\"\\", i);
        if (next == std::string_view::npos)
            return std::string_view::npos;
        if (text[next] == '"')
            return next + 1;
        i = next + 2;
    }
    return std::string_view::npos;
}

// The end of the value that starts at `at`: a string, an array or an object by its quotes and
// brackets alone, anything else up to the next comma, bracket or blank; npos when the text ends
// inside it.
std::size_t lenient_value_end(std::string_view text, std::size_t at)
{
    if (text[at] == '"')
        return lenient_string_end(text, at);
    if (text[at] != '{' && text[at] != '[') {
        // A member's value ends before a comma or a brace; at the text's end it may be cut.
        return text.find_first_of(",}] \t\r\n", at);
    }
    std::size_t depth = 0;
    for (auto i = at; i < text.size();) {
        auto next = text.find_first_of("\"{}[]", i);
        if (next == std::string_view::npos)
            return std::string_view::npos;
        char const c = text[next];
        if (c == '"') {
            i = lenient_string_end(text, next);
            if (i == std::string_view::npos)
                return i;
            continue;
        }
        if (c == '{' || c == '[')
            ++depth;
        else if (--depth == 0)
            return next + 1;
        i = next + 1;
    }
    return std::string_view::npos;
}

std::size_t skip_json_blanks(std::string_view text, std::size_t at)
{
    auto next = text.find_first_not_of(" \t\r\n", at);
    return next == std::string_view::npos ? text.size() : next;
}

} // namespace

std::string nesting_limit_text(std::size_t max_depth)
{
    return fmt::format("arrays and objects nested deeper than {} levels", max_depth);
}

std::string malformed_json_text(char const* what) { return utf8_lossy(bounded_excerpt(what, malformed_text_bytes)); }

JsonParseFailure json_parse_error_failure(std::size_t position, std::string_view token,
                                          nlohmann::detail::exception const& error)
{
    // nlohmann's number overflow: the text of a double out of range.
    constexpr int number_overflow = 406;
    if (error.id != number_overflow)
        return JsonParseFailure{JsonParseFailureKind::Malformed, malformed_text(error.what())};
    constexpr std::size_t shown = 16;
    auto const digits = token.size() <= shown + 8 ? std::string(token) : std::string(token.substr(0, shown)) + "…";
    return JsonParseFailure{JsonParseFailureKind::NumberOutOfRange,
                            fmt::format("number out of range at byte {}: {} ({} characters)", position,
                                        utf8_lossy(digits), token.size())};
}

void find_members_leniently(std::string_view text, std::span<std::string_view const> keys,
                            std::span<std::optional<json>> out)
{
    auto at = skip_json_blanks(text, 0);
    if (at >= text.size() || text[at] != '{')
        return;
    at = skip_json_blanks(text, at + 1);
    while (at < text.size() && text[at] == '"') {
        auto const key_end = lenient_string_end(text, at);
        if (key_end == std::string_view::npos)
            return;
        auto const key = text.substr(at + 1, key_end - at - 2);
        at = skip_json_blanks(text, key_end);
        if (at >= text.size() || text[at] != ':')
            return;
        at = skip_json_blanks(text, at + 1);
        if (at >= text.size())
            return;
        auto const value_end = lenient_value_end(text, at);
        if (value_end == std::string_view::npos)
            return;
        auto const wanted = std::ranges::find(keys, key);
        if (wanted != keys.end() && text[at] != '{' && text[at] != '[') {
            // The value alone, read as the parser reads a whole text.
            auto value = parse_json_text(text.substr(at, value_end - at), peer_message_options);
            if (value)
                out[static_cast<std::size_t>(wanted - keys.begin())] = std::move(*value);
        }
        at = skip_json_blanks(text, value_end);
        if (at >= text.size() || text[at] != ',')
            return;
        at = skip_json_blanks(text, at + 1);
    }
}

std::string json_failure_text(JsonParseFailure const& failure)
{
    if (failure.kind == JsonParseFailureKind::TooDeep)
        return failure.message;
    // "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error ..."
    std::string_view message = failure.message;
    constexpr std::string_view lead = "parse error at line ";
    auto at = message.find(lead);
    if (at == std::string_view::npos)
        return std::string(message);
    auto place = message.substr(at + lead.size());
    auto comma = place.find(", column ");
    auto colon = place.find(": ");
    if (comma == std::string_view::npos || colon == std::string_view::npos || colon < comma)
        return std::string(message.substr(at));
    auto line = place.substr(0, comma);
    auto column = place.substr(comma + 9, colon - comma - 9);
    return fmt::format("{} at line {} column {}", place.substr(colon + 2), line, column);
}

nlohmann::detail::parse_error nul_after_json_value_error(std::string_view text, std::size_t at)
{
    auto const before = text.substr(0, at);
    auto const line_start = before.rfind('\n');
    nlohmann::detail::position_t place;
    place.chars_read_total = at + 1;
    place.lines_read = static_cast<std::size_t>(std::ranges::count(before, '\n'));
    place.chars_read_current_line = line_start == std::string_view::npos ? at + 1 : at - line_start;
    return nlohmann::detail::parse_error::create(
        101, place, "syntax error while parsing value - unexpected NUL byte; expected end of input", nullptr);
}

std::expected<json, JsonParseFailure> parse_json_text(std::string_view text, JsonParseOptions options)
{
    auto document = parse_limited(text, options, false);
    if (!document)
        return std::unexpected(std::move(document).error());
    return std::move(document->root);
}

std::optional<json> parse_json(std::string_view text)
{
    auto value = parse_json_text(text);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

bool JsonDocument::repeated(std::string_view object_pointer, std::string_view key) const
{
    return repeated_keys.contains(std::pair<std::string, std::string>(object_pointer, key));
}

std::expected<JsonDocument, JsonParseFailure> parse_json_document(std::string_view text, JsonParseOptions options)
{
    return parse_limited(text, options, true);
}

std::string replace_lone_surrogate_escapes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (auto at = next_lone_surrogate_escape(text, 0); at != std::string_view::npos;
         at = next_lone_surrogate_escape(text, copied)) {
        out.append(text.substr(copied, at - copied));
        out += "\\uFFFD";
        copied = at + 6;
    }
    out.append(text.substr(copied));
    return out;
}

} // namespace tarvex
