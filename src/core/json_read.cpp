#include "core/json_read.hpp"

#include <limits>

#include <fmt/format.h>

namespace tarvex {

std::string describe_json_value(json const& value)
{
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string: return fmt::format("string {}", value.dump());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "discarded value";
    }
    return "value";
}

std::string invalid_type_text(json const& value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_value_text(json const& value, std::string_view expected)
{
    return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}

std::expected<std::string, std::string> JsonRead<std::string>::read(json const& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type_text(value, "a string"));
    return value.get<std::string>();
}

std::expected<bool, std::string> JsonRead<bool>::read(json const& value)
{
    if (!value.is_boolean())
        return std::unexpected(invalid_type_text(value, "a boolean"));
    return value.get<bool>();
}

namespace {

template <class T>
std::expected<T, std::string> read_integer(json const& value, std::string_view expected)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(invalid_value_text(value, expected));
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (number < 0)
                return std::unexpected(invalid_value_text(value, expected));
            if (static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(invalid_value_text(value, expected));
        } else {
            if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                number > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(invalid_value_text(value, expected));
        }
        return static_cast<T>(number);
    }
    return std::unexpected(invalid_type_text(value, expected));
}

} // namespace

std::expected<std::uint32_t, std::string> JsonRead<std::uint32_t>::read(json const& value)
{
    return read_integer<std::uint32_t>(value, "u32");
}

std::expected<std::uint64_t, std::string> JsonRead<std::uint64_t>::read(json const& value)
{
    return read_integer<std::uint64_t>(value, "u64");
}

std::expected<std::int64_t, std::string> JsonRead<std::int64_t>::read(json const& value)
{
    return read_integer<std::int64_t>(value, "i64");
}

std::expected<std::vector<std::string>, std::string> JsonRead<std::vector<std::string>>::read(json const& value)
{
    if (!value.is_array())
        return std::unexpected(invalid_type_text(value, "a sequence"));
    std::vector<std::string> items;
    items.reserve(value.size());
    for (auto const& item : value) {
        auto text = JsonRead<std::string>::read(item);
        if (!text)
            return std::unexpected(std::move(text).error());
        items.push_back(std::move(*text));
    }
    return items;
}

std::optional<json> parse_json(std::string_view text)
{
    auto value = json::parse(text, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

} // namespace tarvex
