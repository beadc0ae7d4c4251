#pragma once
// Strict reading of outside JSON: exact types, nothing converted, and error texts in the
// form "invalid type: string \"x\", expected u32" / "invalid value: integer `-1`, expected u32".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvex {

using json = nlohmann::json;

// How a reader names the value it met: `string "x"`, `integer `5``, `floating point `5.5``,
// `boolean `true``, `null`, `sequence`, `map`.
[[nodiscard]] std::string describe_json_value(json const& value);
[[nodiscard]] std::string invalid_type_text(json const& value, std::string_view expected);
[[nodiscard]] std::string invalid_value_text(json const& value, std::string_view expected);

// JsonRead<T>::read(value) reads one value strictly; records specialise it in their own area.
template <class T>
struct JsonRead;

template <>
struct JsonRead<std::string> {
    static std::expected<std::string, std::string> read(json const& value);
};
template <>
struct JsonRead<bool> {
    static std::expected<bool, std::string> read(json const& value);
};
template <>
struct JsonRead<std::uint32_t> {
    static std::expected<std::uint32_t, std::string> read(json const& value);
};
template <>
struct JsonRead<std::uint64_t> {
    static std::expected<std::uint64_t, std::string> read(json const& value);
};
template <>
struct JsonRead<std::int64_t> {
    static std::expected<std::int64_t, std::string> read(json const& value);
};
template <>
struct JsonRead<std::vector<std::string>> {
    static std::expected<std::vector<std::string>, std::string> read(json const& value);
};
// Any JSON value, taken unchanged.
template <>
struct JsonRead<json> {
    static std::expected<json, std::string> read(json const& value) { return value; }
};

// An optional value: null reads as absent.
template <class T>
struct JsonRead<std::optional<T>> {
    static std::expected<std::optional<T>, std::string> read(json const& value)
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
[[nodiscard]] std::expected<T, std::string> read_json(json const& value)
{
    return JsonRead<T>::read(value);
}

// Parses text without exceptions; none when it is not JSON.
[[nodiscard]] std::optional<json> parse_json(std::string_view text);

} // namespace tarvex
