#pragma once
// The compact text of a JSON value, byte for byte what `value.dump()` writes (strict about
// UTF-8 as it is: a string that is not UTF-8 throws its type_error), written with a stack of its
// own. dump() calls itself once per level, and a value the program builds from a flat form may
// nest a level per element: a conversation's session tree nests once per entry.

#include <string>

#include "core/json.hpp"

namespace tarvex {

[[nodiscard]] std::string write_json_text(nlohmann::json const& value);
[[nodiscard]] std::string write_json_text(nlohmann::ordered_json const& value);

} // namespace tarvex
