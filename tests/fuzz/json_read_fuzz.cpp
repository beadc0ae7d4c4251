// The strict JSON reader: any text either parses or is refused, and every typed read of what
// parsed answers a value or an error.

#include <cstddef>
#include <cstdint>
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto parsed = tarvex::parse_json(std::string_view(reinterpret_cast<char const*>(data), size));
    if (!parsed)
        return 0;
    read_as_every_type(*parsed);
    if (parsed->is_structured())
        for (auto const& member : *parsed)
            read_as_every_type(member);
    return 0;
}
