#pragma once
// Outside JSON kept in its members' order. nlohmann's ordered object looks a member up by walking
// its members, so parsing into it, or adding members one by one with `[]`, costs the square of an
// object's size; these build it in one pass, an object's repeated key found by a hash.

#include <expected>
#include <string>
#include <string_view>

#include "core/json_read.hpp"

namespace tarvex {

using ordered_json = nlohmann::ordered_json;

// One JSON value from the whole text, as parse_json_text reads it (the same nesting limit and
// failures), its objects' members in the text's order. A repeated key keeps its first place and
// its last value, as nlohmann's own ordered parse does.
[[nodiscard]] std::expected<ordered_json, JsonParseFailure> parse_ordered_json_text(std::string_view text,
                                                                                    JsonParseOptions options = {});

// Adds a member that the object does not hold yet, without looking for it.
void append_new_member(ordered_json& object, std::string key, ordered_json value);

} // namespace tarvex
