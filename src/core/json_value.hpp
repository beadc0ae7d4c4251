#pragma once
// Small helpers for writing records' values as JSON.

#include <optional>
#include <string>

#include "core/json.hpp"

namespace tarvex {

// The text, or null when there is none: how an optional text is written into a record or bound
// as a statement's parameter. `Json` is nlohmann::ordered_json for records whose key order is kept.
template <class Json = nlohmann::json>
[[nodiscard]] Json text_or_null(std::optional<std::string> const& text)
{
    return text ? Json(*text) : Json(nullptr);
}

// Any optional value (a number, a flag), or null when there is none.
template <class T, class Json = nlohmann::json>
[[nodiscard]] Json value_or_null(std::optional<T> const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

} // namespace tarvex
