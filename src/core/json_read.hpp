#pragma once
// Strict reading of outside JSON: exact types, nothing converted, and error texts in the
// form "invalid type: string \"x\", expected u32" / "invalid value: integer `-1`, expected u32".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex {

using json = nlohmann::json;

// A value read from outside JSON, or the reader's failure text: a text, not an error, because
// every caller quotes it whole inside its own failure ("invalid args `key` for command `name`: ...").
template <class T>
using JsonReadResult = TextResult<T>;

// How a reader names the value it met: `string "x"`, `integer `5``, `floating point `5.5``,
// `boolean `true``, `null`, `sequence`, `map`.
[[nodiscard]] std::string describe_json_value(json const& value);
[[nodiscard]] std::string invalid_type_text(json const& value, std::string_view expected);
[[nodiscard]] std::string invalid_value_text(json const& value, std::string_view expected);

// Structural equality of outside values: same kind and content at every depth, so the integer 1
// and the float 1.0 differ (nlohmann's == compares numbers by value).
[[nodiscard]] bool json_same_value(json const& a, json const& b);

// JsonRead<T>::read(value) reads one value strictly; records specialise it in their own area.
template <class T>
struct JsonRead;

template <>
struct JsonRead<std::string> {
    static JsonReadResult<std::string> read(json const& value);
};
template <>
struct JsonRead<bool> {
    static JsonReadResult<bool> read(json const& value);
};
template <>
struct JsonRead<std::uint32_t> {
    static JsonReadResult<std::uint32_t> read(json const& value);
};
template <>
struct JsonRead<std::uint64_t> {
    static JsonReadResult<std::uint64_t> read(json const& value);
};
template <>
struct JsonRead<std::int64_t> {
    static JsonReadResult<std::int64_t> read(json const& value);
};
template <>
struct JsonRead<std::vector<std::string>> {
    static JsonReadResult<std::vector<std::string>> read(json const& value);
};
// A path from outside that is read: a string that holds no NUL (the system would end the path
// there and act on another one), so a command taking one refuses it before any file is touched.
// The path is the one user_path(text, PathUse::Read) names: the text as given where an entry stands
// under it, else the text without the white space around it.
template <>
struct JsonRead<std::filesystem::path> {
    static JsonReadResult<std::filesystem::path> read(json const& value);
};
// A path from outside that a command writes, kept as given (a string that holds no NUL): the write
// resolves it with user_path(given, PathUse::Write), which refuses in words to replace an entry of
// another name.
struct PathToWrite {
    std::string given;
};
template <>
struct JsonRead<PathToWrite> {
    static JsonReadResult<PathToWrite> read(json const& value);
};
// Any JSON value, taken unchanged.
template <>
struct JsonRead<json> {
    static JsonReadResult<json> read(json const& value) { return value; }
};

// An optional value: null reads as absent.
template <class T>
struct JsonRead<std::optional<T>> {
    static JsonReadResult<std::optional<T>> read(json const& value)
    {
        if (value.is_null())
            return std::optional<T>();
        auto inner = JsonRead<T>::read(value);
        if (!inner)
            return std::unexpected(std::move(inner).error());
        return std::optional<T>(std::move(*inner));
    }
};

template <class T>
[[nodiscard]] JsonReadResult<T> read_json(json const& value)
{
    return JsonRead<T>::read(value);
}

struct JsonDocument;

// A member of an exact JSON type, in the form JsonRecordReader calls its readers.
template <class T>
auto exact_member(json const& value, json::json_pointer const&, JsonDocument const&)
{
    return read_json<T>(value);
}

// ---- parsing outside text ----
// Every parse of text from outside (cloud answers, manifests, page messages, stored rows, files,
// lines from children) goes through these: no exceptions, and nesting is refused while parsing,
// before anything deep is built, because copying or parsing a value nested 100,000 levels deep
// recursively overflows the stack.

// Arrays and objects nest at most this deep unless a reader documents another limit; the
// outermost value counts as level 1.
inline constexpr std::size_t json_depth_limit = 128;

enum class LoneSurrogates {
    Refuse,  // a "\ud83c" escape without its partner makes the text malformed
    Replace, // read as U+FFFD, as the page's JSON.stringify writes a string cut inside a pair
};

enum class RepeatedKeys {
    KeepLast,  // as everywhere in the program's JSON values
    KeepFirst, // for records read member by member in text order, where the first one stands
};

// A number too large for a double, which no reader of ours can hold.
enum class OutOfRangeNumbers {
    Refuse, // the text is refused
    // The number stands in the value as out_of_range_number_marker, so that a reader can refuse
    // the part of a message that holds one and keep the rest.
    Mark,
};
inline constexpr std::string_view out_of_range_number_marker{"\0number out of range", 21};

struct JsonParseOptions {
    std::size_t max_depth = json_depth_limit;
    LoneSurrogates lone_surrogates = LoneSurrogates::Refuse;
    RepeatedKeys repeated_keys = RepeatedKeys::KeepLast; // what the value holds; documents list them all
    OutOfRangeNumbers out_of_range_numbers = OutOfRangeNumbers::Refuse;
};

// How a message another program wrote is read: the page's script, a JavaScript server or helper,
// a child's line. JavaScript cuts a text by UTF-16 units, and its JSON.stringify writes a text cut
// inside a surrogate pair with a lone escape ("\ud83d"), which reads as U+FFFD, as a browser
// shows it.
inline constexpr JsonParseOptions peer_message_options{.lone_surrogates = LoneSurrogates::Replace};

enum class JsonParseFailureKind { Malformed, TooDeep, NumberOutOfRange };

struct JsonParseFailure {
    JsonParseFailureKind kind;
    std::string message; // the parser's own text, or the nesting text
};

[[nodiscard]] std::string nesting_limit_text(std::size_t max_depth);
// The parser's own text for a refused value, fit to quote: valid UTF-8 (the token it quotes may
// hold the bytes it refused) and bounded (for an unterminated string that token is the rest of the
// input).
[[nodiscard]] std::string malformed_json_text(char const* what);

// What a SAX reader records for the parser's refusal at byte `position` of `token`: a number too
// large for a double in our own words, its digits cut short (the parser's text quotes them all);
// anything else as malformed_json_text gives it.
[[nodiscard]] JsonParseFailure json_parse_error_failure(std::size_t position, std::string_view token,
                                                        nlohmann::detail::exception const& error);

// A parse failure as the program words it to whoever sent the text: the parser's reason without
// the library's "[json.exception...] parse error at line L, column C: " lead, then " at line L
// column C" (as the UI document reader words it); the nesting text as it is.
[[nodiscard]] std::string json_failure_text(JsonParseFailure const& failure);

// The parse error a reader hears for the NUL byte at `at` after a text's value.
[[nodiscard]] nlohmann::detail::parse_error nul_after_json_value_error(std::string_view text, std::size_t at);

// Runs a SAX reader over the whole of an outside text: one value with nothing but white space
// after it. nlohmann's lexer takes a NUL byte for the end of its input, so "1\0junk" would read
// as 1; no JSON text holds one (a string writes it "\u0000"), and the reader hears a parse error
// at it instead. Every SAX parse of outside text goes through here; exceptions pass.
template <class Sax>
[[nodiscard]] bool sax_parse_json_text(std::string_view text, Sax& sax)
{
    if (!json::sax_parse(text, &sax, json::input_format_t::json, true, false))
        return false;
    // The parse stopped at the first NUL: inside a string or a token it was refused, so a text
    // read this far holds one only after its value.
    auto const nul = text.find('\0');
    if (nul == std::string_view::npos)
        return true;
    (void)sax.parse_error(nul + 1, std::string(1, '\0'), nul_after_json_value_error(text, nul));
    return false;
}

// One JSON value from the whole text (white space around it allowed). A repeated key keeps its
// last value, as everywhere in the program's JSON values.
[[nodiscard]] std::expected<json, JsonParseFailure> parse_json_text(std::string_view text,
                                                                    JsonParseOptions options = {});

// The value of a plain text read in one pass (the scan of read_json_paths), as parse_json_text
// reads it; none when the text is left to the parser: a number it cannot build exactly, or
// anything the parser would refuse.
[[nodiscard]] std::optional<json> read_plain_json(std::string_view text, std::size_t max_depth = json_depth_limit);

// Parses text with the default limit; none when it is not JSON or nests too deep.
[[nodiscard]] std::optional<json> parse_json(std::string_view text);

// A parsed value that also remembers which object members were written more than once, for
// records where a repeated known key must fail rather than silently keep one value.
struct JsonDocument {
    json root;
    // (JSON pointer of the object, key) for every key given more than once in that object.
    std::set<std::pair<std::string, std::string>, std::less<>> repeated_keys;
    // The keys of the outermost object in text order, repeats included; empty for other values.
    std::vector<std::string> root_keys;

    [[nodiscard]] bool repeated(std::string_view object_pointer, std::string_view key) const;
    [[nodiscard]] bool repeated(json::json_pointer const& object, std::string_view key) const
    {
        return repeated(object.to_string(), key);
    }
};

[[nodiscard]] std::expected<JsonDocument, JsonParseFailure> parse_json_document(std::string_view text,
                                                                                JsonParseOptions options = {});

// The values of a few members of the outermost object of a text the parser refused, for a
// message that cannot be read but must still reach what it names (the request a JSON-RPC answer
// carries the "id" of). The members are walked by their quotes and brackets alone, not judged:
// whatever their texts hold (bytes that are not UTF-8) or however deep they nest. out[i] receives
// the value of the member keys[i] (its key written without escapes) when that value is a string, a
// number, a boolean or null, written whole; the last such member stands, as the parser keeps it.
// The walk ends where the text stops being an object's members: what it found before stays. Linear
// in the text, without recursion.
void find_members_leniently(std::string_view text, std::span<std::string_view const> keys,
                            std::span<std::optional<json>> out);

// ---- reading a few paths ----

// One step of a path into a JSON value: a member of an object or an element of an array.
struct JsonPathStep {
    JsonPathStep(char const* name) : key(name) {}
    JsonPathStep(std::string_view name) : key(name) {}
    JsonPathStep(int position) : index(static_cast<std::size_t>(position)), is_index(true) {}
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;
};
using JsonPath = std::vector<JsonPathStep>;

// At most this many paths are read in one pass.
inline constexpr std::size_t max_json_paths = 64;

// The paths of read_json_paths gathered into a tree of steps once, for a reader that reads the
// same paths from many texts. It keeps the paths as given: their names must outlive it (string
// literals do). No path may be empty, and none may be the start of another.
class JsonPathSet {
public:
    // One step of the tree: the paths that reach it, those that end at it, and its children
    // (nodes()[first_child] onwards).
    struct Node {
        std::string key;
        std::size_t index = 0;
        bool is_index = false;
        std::size_t depth = 0;
        std::uint64_t reached = 0;
        std::uint64_t ends = 0;
        std::size_t first_child = 0;
        std::size_t child_count = 0;
    };

    explicit JsonPathSet(std::span<JsonPath const> paths);

    [[nodiscard]] std::size_t size() const { return paths_.size(); }
    [[nodiscard]] std::span<JsonPath const> paths() const { return paths_; }
    // The root first.
    [[nodiscard]] std::vector<Node> const& nodes() const { return nodes_; }

private:
    std::vector<JsonPath> paths_;
    std::vector<Node> nodes_;
};

// Reads the values at a few paths of a JSON text without building the rest of it, for texts
// that arrive often and of which little is read (a streamed answer's events). The grammar, the
// depth limit and the repeated-key rule (the last one stands) are parse_json_text's, so a text it
// refuses is refused here too. out[i] receives the value at paths[i], or stays empty; a step
// names a member only of an object and an element only of an array. No path may be empty, and
// none may be the start of another.
[[nodiscard]] std::expected<void, JsonParseFailure> read_json_paths(std::string_view text, JsonPathSet const& paths,
                                                                    std::span<std::optional<json>> out,
                                                                    std::size_t max_depth = json_depth_limit);
// The same for paths read once.
[[nodiscard]] std::expected<void, JsonParseFailure> read_json_paths(std::string_view text,
                                                                    std::span<JsonPath const> paths,
                                                                    std::span<std::optional<json>> out,
                                                                    std::size_t max_depth = json_depth_limit);

// Where the values at a few paths stand in a JSON text, nothing built: for a reader that turns a
// few of them into values of its own, often (a streamed answer's events). The grammar, the depth
// limit and the repeated-key rule are read_json_paths'; out[i] is the text of the value at
// paths[i], a view into `text`, or empty when there is none.
[[nodiscard]] std::expected<void, JsonParseFailure> find_json_paths(std::string_view text, JsonPathSet const& paths,
                                                                    std::span<std::string_view> out,
                                                                    std::size_t max_depth = json_depth_limit);

// find_json_paths for a reader of many texts that repeat one shape, as a stream's events repeat
// everything around the text they carry. It keeps the last text it scanned whole with the place of
// one string value in it; a text that differs from that one only inside that string, by plain
// characters, has the same grammar and the same places, so it is read from them, not scanned
// again. The answers are find_json_paths' own; the path set must outlive the finder.
class JsonPathFinder {
public:
    explicit JsonPathFinder(JsonPathSet const& paths, std::size_t max_depth = json_depth_limit)
        : paths_(paths), max_depth_(max_depth)
    {
    }

    [[nodiscard]] std::expected<void, JsonParseFailure> find(std::string_view text, std::span<std::string_view> out);

private:
    [[nodiscard]] bool same_shape(std::string_view text) const;
    void keep_shape(std::string_view text, std::span<std::string_view const> found);

    JsonPathSet const& paths_;
    std::size_t max_depth_;
    std::string shape_;         // the text last scanned whole, when one of its strings may vary
    std::size_t open_ = 0;      // where that string's characters start in it
    std::size_t close_ = 0;     // ... and its closing quote
    // Where the values of the paths found in it stood.
    struct Place {
        std::size_t path = 0;
        std::size_t start = 0;
        std::size_t end = 0;
    };
    std::vector<Place> places_;
};

// A value's text as find_json_paths gives it: the string it holds, escapes decoded; nothing when
// the value is not a string.
[[nodiscard]] std::optional<std::string> json_string_of(std::string_view raw);
// The same, written into `out` (in its room, so a caller that keeps a string there copies the text
// once); false, `out` untouched, when the value is not a string.
[[nodiscard]] bool json_string_into(std::string_view raw, std::string& out);
// Whether it is the string `value`: a comparison that decodes nothing when the text has no escape.
[[nodiscard]] bool json_string_is(std::string_view raw, std::string_view value);
// The same, built as a JSON value; null when empty.
[[nodiscard]] json json_value_of(std::string_view raw);

// ---- reading records ----

// How one record's reader words and orders its failures; each record documents its own.
struct JsonRecordRules {
    enum class Order {
        TypeErrorsBeforeMissing, // a wrong value anywhere is named before the first missing key
        FirstFaultInFieldOrder,  // the first field that is missing or wrong ends the reading
        // The first wrong, repeated or unknown member in the order the object was written (the
        // text order of a document's outermost object, key order otherwise), then the first
        // missing field in field order. A repeated key fails where its repeat stands.
        FirstFaultInWrittenOrder,
    };
    enum class UnknownKeys {
        Ignore, // unknown keys are never looked at
        Refuse, // a key not in known_keys fails the record
    };
    std::string_view record; // the record's name as the texts give it (may be empty)
    Order order = Order::TypeErrorsBeforeMissing;
    // "missing field `key`" unless the record words it otherwise.
    std::string (*missing_text)(std::string_view record, std::string_view key) = nullptr;
    // "key: reason" unless the record words it otherwise.
    std::string (*member_text)(std::string_view record, std::string_view key, std::string_view reason) = nullptr;
    UnknownKeys unknown_keys = UnknownKeys::Ignore;
    std::span<std::string_view const> known_keys = {};
    // "unknown field `key`, expected `a` or `b`" (or "expected one of `a`, `b`, `c`") unless the
    // record words it otherwise. Outside the written order, the first unknown key in key order
    // fails the record before any member is read.
    std::string (*unknown_text)(std::string_view key, std::span<std::string_view const> known) = nullptr;
};

// A member_text for records whose member failures read as the member reader's own text.
[[nodiscard]] std::string member_reason_only(std::string_view record, std::string_view key, std::string_view reason);

// "unknown field `key`, expected ...", listing the known keys as the default rules do.
[[nodiscard]] std::string unknown_field_text(std::string_view key, std::span<std::string_view const> known);

// Reads the members of one record object of a parsed document: each known key once, in field
// order; unknown keys are ignored unless the rules refuse them. A known key written twice in the
// object fails with "duplicate field `key`". Readers of members are called as
// read(value, pointer, document) and give JsonReadResult<T>.
class JsonRecordReader {
public:
    JsonRecordReader(json const& object, json::json_pointer where, JsonDocument const& document,
                     JsonRecordRules rules = {})
        : object_(&object), where_(std::move(where)), document_(&document), rules_(rules)
    {
        start();
    }
    // A record of a value parsed elsewhere: it holds each key once, so no repeat can show.
    explicit JsonRecordReader(json const& object, JsonRecordRules rules = {})
        : object_(&object), document_(&no_document()), rules_(rules)
    {
        start();
    }

    [[nodiscard]] json::json_pointer const& where() const { return where_; }
    [[nodiscard]] JsonDocument const& document() const { return *document_; }
    // The document of records read from values parsed elsewhere: it remembers no repeat.
    [[nodiscard]] static JsonDocument const& no_document();

    // The member's value when present (null included); none when missing or already failed.
    [[nodiscard]] json const* find(std::string_view key);

    // A required member.
    template <class T, class F>
    T required(std::string_view key, F read)
    {
        json const* value = find(key);
        if (!value) {
            note_missing(key);
            return T{};
        }
        return take<T>(key, read(*value, where_ / std::string(key), *document_));
    }

    // An optional member: null and a missing key read as absent.
    template <class T, class F>
    std::optional<T> optional(std::string_view key, F read)
    {
        json const* value = find(key);
        if (!value || value->is_null())
            return std::nullopt;
        return take<T>(key, read(*value, where_ / std::string(key), *document_));
    }

    // A member with a default when missing; null is refused like any other wrong type.
    template <class T, class F>
    T defaulted(std::string_view key, F read, T fallback = T{})
    {
        json const* value = find(key);
        if (!value)
            return fallback;
        return take<T>(key, read(*value, where_ / std::string(key), *document_));
    }

    // Fails the record with a text of its own; the first such failure stands before any other.
    void fail(std::string text);

    // The record's failure text, if any.
    [[nodiscard]] std::optional<std::string> error() const;

    template <class T>
    [[nodiscard]] JsonReadResult<T> finish(T record) const
    {
        if (auto failure = error())
            return std::unexpected(std::move(*failure));
        return record;
    }

private:
    template <class T>
    T take(std::string_view key, JsonReadResult<T> read)
    {
        if (!read) {
            note_fault(key, member_text(key, read.error()));
            return T{};
        }
        return std::move(*read);
    }
    void start();
    [[nodiscard]] bool written_order() const { return rules_.order == JsonRecordRules::Order::FirstFaultInWrittenOrder; }
    // The fault of a member: the first stands, or in written order the one written first.
    void note_fault(std::string_view key, std::string text, std::size_t occurrence = 0);
    void note_missing(std::string_view key);
    [[nodiscard]] std::string member_text(std::string_view key, std::string_view reason) const;

    json const* object_;
    json::json_pointer where_;
    JsonDocument const* document_;
    JsonRecordRules rules_;
    std::optional<std::string> failure_;
    std::optional<std::string> missing_;
    // Written order only: the keys as written, repeats included, and the earliest fault so far.
    std::vector<std::string_view> written_;
    std::optional<std::pair<std::size_t, std::string>> written_fault_;
};

// Reads a record written as an array of its fields in declared order, one field per call. A
// position past the array's end takes the field's default where it has one and otherwise refuses
// with "invalid length {position}, expected struct {record} with {count} elements"; elements left
// after the last field refuse with "invalid length {size}, expected fewer elements in array", or
// with the first form's wording where the record says so. Readers are called as read(value) and
// give JsonReadResult<T>; the first failure stands.
class JsonPositionalReader {
public:
    enum class TooLong { ExpectsFewer, NamesRecord };

    JsonPositionalReader(json const& array, std::string_view record, std::size_t field_count,
                         TooLong too_long = TooLong::ExpectsFewer)
        : array_(&array), record_(record), field_count_(field_count), too_long_(too_long)
    {
    }

    template <class T, class F>
    T required(F read)
    {
        json const* value = next();
        if (!value) {
            note_short();
            return T{};
        }
        return take<T>(read(*value));
    }
    // A field whose position must be present, null reading as absent.
    template <class T, class F>
    std::optional<T> optional(F read)
    {
        json const* value = next();
        if (!value) {
            note_short();
            return std::nullopt;
        }
        if (value->is_null())
            return std::nullopt;
        return take<T>(read(*value));
    }
    // A field that may be left off the end of the array, taking `fallback` then.
    template <class T, class F>
    T defaulted(F read, T fallback = T{})
    {
        json const* value = next();
        return value ? take<T>(read(*value)) : std::move(fallback);
    }

    template <class T>
    [[nodiscard]] JsonReadResult<T> finish(T record) const
    {
        if (failure_)
            return std::unexpected(*failure_);
        if (array_->size() > field_count_)
            return std::unexpected(too_long_ == TooLong::NamesRecord
                                       ? length_text(array_->size())
                                       : "invalid length " + std::to_string(array_->size()) +
                                             ", expected fewer elements in array");
        return record;
    }

private:
    json const* next()
    {
        auto const position = position_++;
        return !failure_ && position < array_->size() ? &(*array_)[position] : nullptr;
    }
    void note_short()
    {
        if (!failure_)
            failure_ = length_text(position_ - 1);
    }
    [[nodiscard]] std::string length_text(std::size_t length) const
    {
        return "invalid length " + std::to_string(length) + ", expected struct " + std::string(record_) + " with " +
               std::to_string(field_count_) + (field_count_ == 1 ? " element" : " elements");
    }
    template <class T>
    T take(JsonReadResult<T> read)
    {
        if (!read) {
            failure_ = std::move(read).error();
            return T{};
        }
        return std::move(*read);
    }

    json const* array_;
    std::string_view record_;
    std::size_t field_count_;
    TooLong too_long_;
    std::size_t position_ = 0;
    std::optional<std::string> failure_;
};

// How a record that may be written as a map or as the array of its fields words its failures.
struct JsonStructRules {
    JsonRecordRules map = {}; // the map form; map.record also names the record of the array form
    JsonPositionalReader::TooLong too_long = JsonPositionalReader::TooLong::ExpectsFewer;
    // What a value of neither form was expected to be; "struct {record}" unless given.
    std::string_view expected = {};
};

// Reads a record written either as a map (by JsonRecordReader) or as the array of its fields in
// declared order (by JsonPositionalReader), one call per field for both forms. Readers of members
// are called as read(value, pointer, document); an element's pointer is the array's with its
// position. Any other value fails with "invalid type: ..., expected struct {record}".
class JsonStructReader {
public:
    JsonStructReader(json const& value, json::json_pointer where, JsonDocument const& document,
                     std::size_t field_count, JsonStructRules rules = {})
        : where_(std::move(where)), document_(&document)
    {
        if (value.is_object())
            map_.emplace(value, where_, document, rules.map);
        else
            start(value, field_count, rules);
    }
    // A record of a value parsed elsewhere.
    JsonStructReader(json const& value, std::size_t field_count, JsonStructRules rules = {})
        : document_(&JsonRecordReader::no_document())
    {
        if (value.is_object())
            map_.emplace(value, rules.map);
        else
            start(value, field_count, rules);
    }

    [[nodiscard]] bool is_array() const { return array_.has_value(); }

    // Fails the record before anything else (an array of the wrong length, say); later fields
    // read nothing.
    void fail(std::string text)
    {
        if (!failure_)
            failure_ = std::move(text);
    }

    template <class T, class F>
    T required(std::string_view key, F read)
    {
        if (map_ && !failure_)
            return map_->required<T>(key, read);
        auto const at = position_++;
        if (array_ && !failure_)
            return array_->required<T>(element(read, at));
        return T{};
    }

    // Null reads as absent; a map may leave the key out, an array must hold its position.
    template <class T, class F>
    std::optional<T> optional(std::string_view key, F read)
    {
        if (map_ && !failure_)
            return map_->optional<T>(key, read);
        auto const at = position_++;
        if (array_ && !failure_)
            return array_->optional<T>(element(read, at));
        return std::nullopt;
    }

    // `fallback` when the map leaves the key out or the array ends before it; null goes to `read`.
    template <class T, class F>
    T defaulted(std::string_view key, F read, T fallback = T{})
    {
        if (map_ && !failure_)
            return map_->defaulted<T>(key, read, std::move(fallback));
        auto const at = position_++;
        if (array_ && !failure_)
            return array_->defaulted<T>(element(read, at), std::move(fallback));
        return fallback;
    }

    template <class T>
    [[nodiscard]] JsonReadResult<T> finish(T record) const
    {
        if (failure_)
            return std::unexpected(*failure_);
        if (map_)
            return map_->finish(std::move(record));
        return array_->finish(std::move(record));
    }

private:
    void start(json const& value, std::size_t field_count, JsonStructRules const& rules)
    {
        if (value.is_array())
            array_.emplace(value, rules.map.record, field_count, rules.too_long);
        else
            failure_ = invalid_type_text(value, rules.expected.empty() ? "struct " + std::string(rules.map.record)
                                                                       : std::string(rules.expected));
    }
    template <class F>
    auto element(F& read, std::size_t at)
    {
        return [this, &read, at](json const& value) { return read(value, where_ / at, *document_); };
    }

    json::json_pointer where_;
    JsonDocument const* document_;
    std::optional<JsonRecordReader> map_;
    std::optional<JsonPositionalReader> array_;
    std::optional<std::string> failure_;
    std::size_t position_ = 0;
};

// The member reader of a JsonRecordReader that reads the whole member with JsonRead<T>.
template <class T>
auto json_member_reader()
{
    return [](json const& value, auto const&, auto const&) { return JsonRead<T>::read(value); };
}

// The member reader of a record's path that is kept as its text: JsonRead<path>'s rule.
inline auto path_text_member()
{
    return [](json const& value, auto const&, auto const&) -> JsonReadResult<std::string> {
        auto path = TRY(JsonRead<std::filesystem::path>::read(value));
        return std::move(path).native();
    };
}

// The text with every unpaired UTF-16 surrogate escape ("\uD800".."\uDFFF") replaced by
// "\uFFFD"; paired escapes and everything else stay as written.
[[nodiscard]] std::string replace_lone_surrogate_escapes(std::string_view text);

} // namespace tarvex
