#pragma once
// Small lookups into the runtime's JSON events, which never throw on a missing or mistyped step.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tarvex::agent_runtime {

// The value reached by following object keys, or null when a step is missing or not an object.
[[nodiscard]] inline nlohmann::json const* json_at(nlohmann::json const& value,
                                                   std::initializer_list<std::string_view> keys)
{
    nlohmann::json const* at = &value;
    for (auto key : keys) {
        if (!at->is_object())
            return nullptr;
        auto found = at->find(key);
        if (found == at->end())
            return nullptr;
        at = &*found;
    }
    return at;
}

// The string at the keys, if it is one.
[[nodiscard]] inline std::optional<std::string> string_at(nlohmann::json const& value,
                                                          std::initializer_list<std::string_view> keys)
{
    auto const* found = json_at(value, keys);
    if (!found || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// True when the member is the given string.
[[nodiscard]] inline bool string_is(nlohmann::json const& value, std::string_view key, std::string_view expected)
{
    auto const* found = json_at(value, {key});
    return found && found->is_string() && found->get_ref<std::string const&>() == expected;
}

} // namespace tarvex::agent_runtime
