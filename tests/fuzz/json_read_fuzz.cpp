// The strict JSON reader reads every text as nlohmann's own parser reads it, to the kind of each
// number, and refuses what that parser refuses or what nests past the depth limit; its full
// parser (the document) agrees. Every typed read of what parsed answers a value or an error. The
// path readers of streamed events agree with it: they refuse what it refuses and find at each
// path what the parsed value holds there.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_read.hpp"

namespace {

void read_as_every_type(tarvex::json const& value)
{
    (void)tarvex::read_json<std::string>(value);
    (void)tarvex::read_json<bool>(value);
    (void)tarvex::read_json<std::int64_t>(value);
    (void)tarvex::read_json<std::uint32_t>(value);
    (void)tarvex::read_json<std::uint64_t>(value);
    (void)tarvex::read_json<std::vector<std::string>>(value);
    (void)tarvex::read_json<std::optional<std::string>>(value);
    (void)tarvex::describe_json_value(value);
}

tarvex::JsonPath const stream_paths[] = {
    {"choices", 0, "delta", "content"}, {"choices", 0, "finish_reason"}, {"usage"}, {"a", 1}, {"b"}};
tarvex::JsonPathSet const stream_path_set{stream_paths};

// The value at `path` in a parsed document, when there is one.
std::optional<tarvex::json> value_at(tarvex::json const& root, tarvex::JsonPath const& path)
{
    tarvex::json const* at = &root;
    for (auto const& step : path) {
        if (step.is_index) {
            if (!at->is_array() || step.index >= at->size())
                return std::nullopt;
            at = &(*at)[step.index];
        } else {
            if (!at->is_object())
                return std::nullopt;
            auto found = at->find(std::string(step.key));
            if (found == at->end())
                return std::nullopt;
            at = &*found;
        }
    }
    return *at;
}

void check_path_reader(std::string_view text, std::optional<tarvex::json> const& parsed)
{
    std::optional<tarvex::json> found[std::size(stream_paths)];
    auto read = tarvex::read_json_paths(text, stream_path_set, found);
    if (read.has_value() != parsed.has_value())
        std::abort();
    if (!parsed)
        return;
    for (std::size_t i = 0; i < std::size(stream_paths); ++i)
        if (found[i] != value_at(*parsed, stream_paths[i]))
            std::abort();
}

// The finder refuses the same texts, and each value's text reads back as the value found there.
void check_path_finder(std::string_view text, std::optional<tarvex::json> const& parsed)
{
    std::string_view spans[std::size(stream_paths)];
    auto found = tarvex::find_json_paths(text, stream_path_set, spans);
    if (found.has_value() != parsed.has_value())
        std::abort();
    if (!parsed)
        return;
    for (std::size_t i = 0; i < std::size(stream_paths); ++i) {
        auto const expected = value_at(*parsed, stream_paths[i]);
        if (spans[i].empty() != !expected.has_value())
            std::abort();
        if (!expected)
            continue;
        if (tarvex::json_value_of(spans[i]) != *expected)
            std::abort();
        if (expected->is_string() && tarvex::json_string_of(spans[i]) != expected->get<std::string>())
            std::abort();
    }
}

// nlohmann's own reading of the text, none where it refuses it. Its lexer takes a NUL byte for
// the end of the input; no JSON text holds one.
std::optional<tarvex::json> nlohmann_reading(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    auto parsed = tarvex::json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

// How deep the value nests, the outermost container at level 1. nlohmann builds any depth, so
// this walks without the call stack.
std::size_t nesting(tarvex::json const& value)
{
    std::size_t deepest = 0;
    std::vector<std::pair<tarvex::json const*, std::size_t>> open{{&value, 1}};
    while (!open.empty()) {
        auto const [at, level] = open.back();
        open.pop_back();
        if (!at->is_structured())
            continue;
        deepest = std::max(deepest, level);
        for (auto const& member : *at)
            open.emplace_back(&member, level + 1);
    }
    return deepest;
}

// The same value with every number of the same kind: json's == takes 1 and 1.0, or a signed and
// an unsigned 5, for equal. `ours` nests no deeper than the limit.
bool same_reading(tarvex::json const& ours, tarvex::json const& theirs)
{
    if (ours.type() != theirs.type() || ours.size() != theirs.size())
        return false;
    if (ours.is_object()) {
        for (auto const& [key, member] : ours.items()) {
            auto const found = theirs.find(key);
            if (found == theirs.end() || !same_reading(member, *found))
                return false;
        }
        return true;
    }
    if (ours.is_array()) {
        for (std::size_t i = 0; i < ours.size(); ++i)
            if (!same_reading(ours[i], theirs[i]))
                return false;
        return true;
    }
    return ours == theirs;
}

void check_against_nlohmann(std::string_view text, std::optional<tarvex::json> const& parsed)
{
    auto const theirs = nlohmann_reading(text);
    bool const too_deep = theirs && nesting(*theirs) > tarvex::json_depth_limit;
    if (parsed.has_value() != (theirs && !too_deep))
        std::abort();
    if (parsed && !same_reading(*parsed, *theirs))
        std::abort();
    if (too_deep && tarvex::parse_json_text(text).error().kind != tarvex::JsonParseFailureKind::TooDeep)
        std::abort();
    // The full parser, which lists repeated keys and leaves out the one-pass scan, reads the same.
    auto const document = tarvex::parse_json_document(text);
    if (document.has_value() != parsed.has_value())
        std::abort();
    if (document && !same_reading(document->root, *theirs))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto parsed = tarvex::parse_json(text);
    check_against_nlohmann(text, parsed);
    check_path_reader(text, parsed);
    check_path_finder(text, parsed);
    if (!parsed)
        return 0;
    read_as_every_type(*parsed);
    if (parsed->is_structured())
        for (auto const& member : *parsed)
            read_as_every_type(member);
    return 0;
}
