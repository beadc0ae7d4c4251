#pragma once
// The canonical compact text of a JSON value, for texts that are stored, compared or hashed:
// two writers that follow it produce the same bytes for the same value.
//   - no whitespace outside strings;
//   - object members sorted by the UTF-8 bytes of their names, at every depth;
//   - strings: `"` and `\` escaped, \b \t \n \f \r as two characters, other characters below
//     U+0020 as \u00xx with lower-case digits, everything else (the solidus, U+007F, non-ASCII)
//     as its own bytes;
//   - integers in plain decimal; floats as the shortest digits that read back to the same value,
//     in plain notation with at least one fraction digit for decimal exponents from -5 to 15
//     (100.0, 0.00001) and as d.ddde±E otherwise (1e-6, 1.5e+300); a value that is not finite
//     as null.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tarvex {

void append_canonical_string(std::string& out, std::string_view text);
void append_canonical_float(std::string& out, double value);
void append_canonical_json(std::string& out, nlohmann::json const& value);
[[nodiscard]] std::string write_canonical_json(nlohmann::json const& value);

} // namespace tarvex
