// The strict JSON reader: any text either parses or is refused, and every typed read of what
// parsed answers a value or an error. The path reader of streamed events agrees with it: it
// refuses what the parser refuses and finds at each path what the parsed value holds there.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto parsed = tarvex::parse_json(text);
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
