#pragma once
// The read-only tree the record readers walk. Objects keep their members as written, repeated
// keys included, so a reader can refuse a repeat; integers stay apart from floats. It is made
// from JSON text or from an already parsed value; a value inside a patch operation is the same
// tree read with the source Buffered (see UiReadSource).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::contracts::generative_ui {

// Arrays and objects nest at most this deep in a text; the outermost value is level 1.
inline constexpr std::size_t ui_text_depth_limit = 127;

struct UiReadMember;

struct UiReadValue {
    enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_number = 0;
    std::int64_t signed_number = 0; // negative integers only
    double float_number = 0;
    std::string text;
    std::vector<UiReadValue> items;
    std::vector<UiReadMember> members; // in the order met, repeats included

    // Declared here, defined once the member type is complete.
    UiReadValue();
    UiReadValue(UiReadValue const&);
    UiReadValue(UiReadValue&&) noexcept;
    UiReadValue& operator=(UiReadValue const&);
    UiReadValue& operator=(UiReadValue&&) noexcept;
    ~UiReadValue();
};

struct UiReadMember {
    std::string key;
    UiReadValue value;
};

inline UiReadValue::UiReadValue() = default;
inline UiReadValue::UiReadValue(UiReadValue const&) = default;
inline UiReadValue::UiReadValue(UiReadValue&&) noexcept = default;
inline UiReadValue& UiReadValue::operator=(UiReadValue const&) = default;
inline UiReadValue& UiReadValue::operator=(UiReadValue&&) noexcept = default;
inline UiReadValue::~UiReadValue() = default;

// Where a value came from. The three sources accept the same records and differ only where the
// messages say so: text reports positions, a parsed value holds each key once and in name order,
// and buffered input names null "unit value", takes an empty object as an enumeration's null and
// words a positional form's surplus as "expected N elements in sequence".
enum class UiReadSource : std::uint8_t { Text, Parsed, Buffered };

// The tree of one JSON value; only whitespace may surround it. Failures carry the reader's text
// and " at line L column C": malformed input, "trailing characters", "recursion limit exceeded"
// past ui_text_depth_limit. The failure is a text because the document and patch readers give it
// whole as their own.
[[nodiscard]] TextResult<UiReadValue> parse_ui_read_tree(std::string_view text);
// The tree of a parsed value (members in name order); nesting past the shell's parse limit fails
// with "recursion limit exceeded", a text as above.
[[nodiscard]] TextResult<UiReadValue> make_ui_read_tree(nlohmann::json const& value);

// The free JSON value of a tree, a repeated key keeping its last value.
[[nodiscard]] nlohmann::json ui_read_tree_to_json(UiReadValue const& value);

} // namespace tarvex::contracts::generative_ui
