#pragma once
// The one reader of TOML text (user nodes' rule files, the IM connector's configuration). toml++
// builds, converts and destroys a document one call per level of nesting, and its parser takes
// dotted keys and table headers of any length, so a text of a few kilobytes that nests tables
// tens of thousands of levels deep ends the program. Its nesting is therefore counted before
// toml++ sees the text, with the JSON reader's limit: a document nests at most json_depth_limit
// levels, the root table being level 1, as the outermost JSON value is.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "core/json_read.hpp"

namespace tarvex {

struct TomlParseFailure {
    std::string description; // toml++'s own text, or nesting_limit_text's TOML counterpart
    std::uint32_t line = 0;  // from 1; 0 when the reader gave no place
    std::uint32_t column = 0;
};

// Where the text first nests tables and arrays deeper than `max_depth`, or none. Every level the
// text writes counts: each segment of a table header and of a dotted key, each inline table and
// array, and for an array of tables both the array and its element. Text that is not TOML is
// scanned on as well as the scanner can, so that no part of it reaches toml++ uncounted.
[[nodiscard]] std::optional<TomlParseFailure> toml_nesting_failure(std::string_view text,
                                                                   std::size_t max_depth = json_depth_limit);

// The document of a TOML 1.0 text, refused when it nests deeper than `max_depth` or when toml++
// refuses it.
[[nodiscard]] std::expected<toml::table, TomlParseFailure> parse_toml_text(std::string_view text,
                                                                          std::size_t max_depth = json_depth_limit);

} // namespace tarvex
