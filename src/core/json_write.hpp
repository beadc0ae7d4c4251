#pragma once
// The compact text of a JSON value, byte for byte what `value.dump()` writes for valid UTF-8,
// written with a stack of its own; never throws: each byte of a string that is not UTF-8 is
// written as U+FFFD, as dump() does with its replacing error handler. dump() calls itself once
// per level, and a value the program builds from a flat form may nest a level per element: a
// conversation's session tree nests once per entry.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tarvex {

[[nodiscard]] std::string write_json_text(nlohmann::json const& value);
[[nodiscard]] std::string write_json_text(nlohmann::ordered_json const& value);
// The same written at the end of `out`: a large value inside a larger text (a reply around a
// result) is written once, where it stays, not into a text of its own and copied again.
void append_json_text(std::string& out, nlohmann::json const& value);

// What writing the character at `at` of a string (at < text.size()) costs: its length in the text
// and the bytes written for it inside the quotes. An invalid byte counts as the U+FFFD it becomes,
// so that a sum over a text is never below what is written.
struct WrittenChar {
    std::size_t length;
    std::size_t written;
};
[[nodiscard]] WrittenChar written_json_char(std::string_view text, std::size_t at);
// The bytes a string is written in, quotes included (never below what write_json_text writes).
[[nodiscard]] std::size_t written_json_string_bytes(std::string_view text);

} // namespace tarvex
