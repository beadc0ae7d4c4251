#pragma once
// Exact decimal numbers for user scripts: a sign, a 96-bit coefficient and a scale of 0 to 28
// places. Scripts only ever see them as texts, so the reader and the text form below are the whole
// contract. This file links nothing of the program: the script runner carries it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::scripts {

inline constexpr std::uint32_t decimal_max_scale = 28;

struct Decimal {
    unsigned __int128 coefficient = 0; // below 2^96
    std::uint32_t scale = 0;           // places after the point, at most decimal_max_scale
    bool negative = false;             // never set on zero

    [[nodiscard]] bool is_zero() const { return coefficient == 0; }
};

// The reason text of a reading that fails and of an operation that overflows.
inline constexpr std::string_view decimal_overflow_reason = "Number exceeds maximum value that can be represented.";

// Reads a decimal text exactly as given (no trimming): plain notation first, then, if that fails
// and the text holds an "e" or "E", scientific notation. The error is the reader's reason, a text
// because the script's TypeError quotes it whole after "无效 Decimal: ".
[[nodiscard]] TextResult<Decimal> parse_decimal_text(std::string_view text);

// Plain notation, trailing zeros kept: coefficient 1500 at scale 2 is "15.00".
[[nodiscard]] std::string decimal_to_text(Decimal const& value);

// None when the result falls outside the range.
[[nodiscard]] std::optional<Decimal> decimal_add(Decimal const& a, Decimal const& b);
[[nodiscard]] std::optional<Decimal> decimal_sub(Decimal const& a, Decimal const& b);
[[nodiscard]] std::optional<Decimal> decimal_mul(Decimal const& a, Decimal const& b);
// `divisor` must not be zero.
[[nodiscard]] std::optional<Decimal> decimal_div(Decimal const& dividend, Decimal const& divisor);
// -1, 0 or 1 by value; scale does not count.
[[nodiscard]] int decimal_cmp(Decimal const& a, Decimal const& b);

} // namespace tarvex::scripts
