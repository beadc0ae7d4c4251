#pragma once
// The compact text of a JSON value, byte for byte what `value.dump()` writes for valid UTF-8,
// written with a stack of its own; never throws: each byte of a string that is not UTF-8 is
// written as U+FFFD, as dump() does with its replacing error handler. dump() calls itself once
// per level, and a value the program builds from a flat form may nest a level per element: a
// conversation's session tree nests once per entry.

#include <string>

#include "core/json.hpp"

namespace tarvex {

[[nodiscard]] std::string write_json_text(nlohmann::json const& value);
[[nodiscard]] std::string write_json_text(nlohmann::ordered_json const& value);

} // namespace tarvex
