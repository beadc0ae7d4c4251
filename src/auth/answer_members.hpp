#pragma once
// Lenient member access for the account service's answers, shared by the readers of its records,
// its sign-in answer and its one-time code challenges.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tarvex::auth::answer_json {

// The member's value, none when the value is not an object or lacks the key.
[[nodiscard]] inline nlohmann::json const* member(nlohmann::json const& value, std::string_view key)
{
    if (!value.is_object())
        return nullptr;
    auto found = value.find(std::string(key));
    return found == value.end() ? nullptr : &*found;
}

// The member's text, none when it is missing or not a string.
[[nodiscard]] inline std::optional<std::string> string_member(nlohmann::json const& value, std::string_view key)
{
    auto const* found = member(value, key);
    if (found == nullptr || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

} // namespace tarvex::auth::answer_json
