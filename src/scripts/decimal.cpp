#include "scripts/decimal.hpp"

#include <algorithm>

#include <boost/multiprecision/cpp_int.hpp>

namespace tarvex::scripts {

namespace {

using u128 = unsigned __int128;
using u256 = boost::multiprecision::uint256_t;

constexpr u128 coefficient_limit = u128{1} << 96; // first value that does not fit

std::string const reason_empty = "Invalid decimal: empty";
std::string const reason_no_digits = "Invalid decimal: no digits found";
std::string const reason_two_points = "Invalid decimal: two decimal points";
std::string const reason_lead = "Invalid decimal: must start lead with a number";
std::string const reason_unknown = "Invalid decimal: unknown character";
std::string const reason_too_many_digits = "Invalid decimal: overflow from too many digits";
std::string const reason_rounding = "Invalid decimal: overflow from mantissa after rounding";
std::string const reason_failed = "Failed to parse";

u256 widen(u128 value)
{
    u256 wide = static_cast<std::uint64_t>(value >> 64);
    wide <<= 64;
    wide |= static_cast<std::uint64_t>(value);
    return wide;
}

u128 narrow(u256 const& value)
{
    auto const high = static_cast<std::uint64_t>(value >> 64);
    auto const low = static_cast<std::uint64_t>(value & u256(~std::uint64_t{0}));
    return (u128{high} << 64) | low;
}

u256 const& wide_limit()
{
    static u256 const limit = widen(coefficient_limit);
    return limit;
}

u256 power_of_ten(std::uint32_t exponent)
{
    u256 result = 1;
    for (std::uint32_t i = 0; i < exponent; ++i)
        result *= 10;
    return result;
}

Decimal make(u128 coefficient, std::uint32_t scale, bool negative)
{
    return Decimal{coefficient, scale, negative && coefficient != 0};
}

// Drops `count` low digits, rounding half to even over all of them.
u256 drop_digits_half_even(u256 const& value, std::uint32_t count)
{
    if (count == 0)
        return value;
    auto const divisor = power_of_ten(count);
    u256 quotient = value / divisor;
    u256 const remainder = value % divisor;
    u256 const twice = remainder * 2;
    if (twice > divisor || (twice == divisor && (quotient & 1) != 0))
        ++quotient;
    return quotient;
}

// A wide coefficient at `scale` brought into the model: fractional digits are dropped (half to
// even over all dropped digits) until the scale is at most 28 and the coefficient fits.
std::optional<Decimal> fit_half_even(u256 const& value, std::uint32_t scale, bool negative)
{
    std::uint32_t drop = scale > decimal_max_scale ? scale - decimal_max_scale : 0;
    for (;; ++drop) {
        if (drop > scale)
            return std::nullopt;
        auto const rounded = drop_digits_half_even(value, drop);
        if (rounded < wide_limit()) {
            auto const kept = rounded == 0 ? 0u : scale - drop;
            return make(narrow(rounded), kept, negative);
        }
    }
}

// Plain notation. Digits past what the model holds are dropped; the first dropped digit rounds.
TextResult<Decimal> parse_plain(std::string_view text)
{
    if (text.empty())
        return std::unexpected(reason_empty);
    std::size_t at = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        ++at;
    }
    u128 coefficient = 0;
    std::uint32_t scale = 0;
    bool any_digit = false;
    bool point = false;
    bool dropping = false;       // fractional digits no longer fit
    std::optional<int> dropped; // the first dropped digit
    for (; at < text.size(); ++at) {
        char const c = text[at];
        if (c >= '0' && c <= '9') {
            any_digit = true;
            int const digit = c - '0';
            if (!point) {
                coefficient = coefficient * 10 + static_cast<unsigned>(digit);
                if (coefficient >= coefficient_limit)
                    return std::unexpected(reason_too_many_digits);
                continue;
            }
            if (!dropping && scale < decimal_max_scale) {
                u128 const next = coefficient * 10 + static_cast<unsigned>(digit);
                if (next < coefficient_limit) {
                    coefficient = next;
                    ++scale;
                    continue;
                }
            }
            dropping = true;
            if (!dropped)
                dropped = digit;
        } else if (c == '.') {
            if (point)
                return std::unexpected(reason_two_points);
            point = true;
        } else if (c == '_') {
            if (!any_digit)
                return std::unexpected(reason_lead);
        } else {
            return std::unexpected(reason_unknown);
        }
    }
    if (!any_digit)
        return std::unexpected(reason_no_digits);
    if (dropped && *dropped >= 5) {
        ++coefficient;
        while (coefficient >= coefficient_limit) {
            if (scale == 0)
                return std::unexpected(reason_rounding);
            auto const digit = static_cast<int>(coefficient % 10);
            coefficient /= 10;
            --scale;
            if (digit >= 5)
                ++coefficient;
        }
    }
    return make(coefficient, scale, negative);
}

TextResult<Decimal> parse_scientific(std::string_view text)
{
    auto const e = text.find_first_of("eE");
    auto mantissa = parse_plain(text.substr(0, e));
    if (!mantissa)
        return mantissa;
    auto exponent_text = text.substr(e + 1);
    bool negative_exponent = false;
    if (!exponent_text.empty() && (exponent_text[0] == '+' || exponent_text[0] == '-')) {
        negative_exponent = exponent_text[0] == '-';
        exponent_text.remove_prefix(1);
    }
    if (exponent_text.empty() || exponent_text.size() > 18 ||
        !std::all_of(exponent_text.begin(), exponent_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(reason_failed);
    std::uint64_t size = 0;
    for (char c : exponent_text)
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
    if (size > decimal_max_scale)
        return std::unexpected("Scale exceeds the maximum precision allowed: " + std::to_string(size) + " > 28");
    auto const k = static_cast<std::uint32_t>(size);
    Decimal value = *mantissa;
    if (negative_exponent) {
        std::uint32_t const scale = value.scale + k;
        if (scale <= decimal_max_scale)
            return make(value.coefficient, scale, value.negative);
        // Cut to 28 places the way plain notation rounds: the first dropped digit decides.
        std::uint32_t const drop = scale - decimal_max_scale;
        u128 coefficient = value.coefficient;
        for (std::uint32_t i = 1; i < drop; ++i)
            coefficient /= 10;
        auto const digit = static_cast<int>(coefficient % 10);
        coefficient /= 10;
        if (digit >= 5)
            ++coefficient;
        return make(coefficient, decimal_max_scale, value.negative);
    }
    if (k <= value.scale)
        return make(value.coefficient, value.scale - k, value.negative);
    // Multiplied by ten to the k, keeping as much of the scale as the coefficient allows.
    for (std::uint32_t lost = 0; lost <= value.scale; ++lost) {
        u256 const scaled = widen(value.coefficient) * power_of_ten(k - lost);
        if (scaled < wide_limit())
            return make(narrow(scaled), value.scale - lost, value.negative);
    }
    return std::unexpected(std::string(decimal_overflow_reason));
}

// Signed sum of two aligned wide magnitudes.
struct Signed {
    u256 magnitude;
    bool negative;
};

Signed signed_add(Signed a, Signed b)
{
    if (a.negative == b.negative)
        return {a.magnitude + b.magnitude, a.negative};
    if (a.magnitude >= b.magnitude)
        return {a.magnitude - b.magnitude, a.negative};
    return {b.magnitude - a.magnitude, b.negative};
}

std::optional<Decimal> add_signed(Decimal const& a, Decimal const& b, bool negate_b)
{
    Decimal right = b;
    right.negative = negate_b ? !b.negative && !b.is_zero() : b.negative;
    if (a.is_zero())
        return right;
    if (right.is_zero())
        return a;
    std::uint32_t const scale = std::max(a.scale, right.scale);
    Signed const left_wide{widen(a.coefficient) * power_of_ten(scale - a.scale), a.negative};
    Signed const right_wide{widen(right.coefficient) * power_of_ten(scale - right.scale), right.negative};
    auto sum = signed_add(left_wide, right_wide);
    // One digit at a time, half to even at each step.
    std::uint32_t kept = scale;
    while (sum.magnitude >= wide_limit()) {
        if (kept == 0)
            return std::nullopt;
        sum.magnitude = drop_digits_half_even(sum.magnitude, 1);
        --kept;
    }
    return make(narrow(sum.magnitude), kept, sum.negative);
}

} // namespace

TextResult<Decimal> parse_decimal_text(std::string_view text)
{
    auto plain = parse_plain(text);
    if (plain || text.find_first_of("eE") == std::string_view::npos)
        return plain;
    return parse_scientific(text);
}

std::string decimal_to_text(Decimal const& value)
{
    std::string digits;
    u128 coefficient = value.coefficient;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(coefficient % 10)));
        coefficient /= 10;
    } while (coefficient != 0);
    while (digits.size() < static_cast<std::size_t>(value.scale) + 1)
        digits.push_back('0');
    std::reverse(digits.begin(), digits.end());
    if (value.scale > 0)
        digits.insert(digits.size() - value.scale, 1, '.');
    if (value.negative && !value.is_zero())
        digits.insert(digits.begin(), '-');
    return digits;
}

std::optional<Decimal> decimal_add(Decimal const& a, Decimal const& b)
{
    return add_signed(a, b, false);
}

std::optional<Decimal> decimal_sub(Decimal const& a, Decimal const& b)
{
    return add_signed(a, b, true);
}

std::optional<Decimal> decimal_mul(Decimal const& a, Decimal const& b)
{
    if (a.is_zero() || b.is_zero())
        return Decimal{};
    u256 const product = widen(a.coefficient) * widen(b.coefficient);
    return fit_half_even(product, a.scale + b.scale, a.negative != b.negative);
}

std::optional<Decimal> decimal_div(Decimal const& dividend, Decimal const& divisor)
{
    if (dividend.is_zero())
        return Decimal{};
    bool const negative = dividend.negative != divisor.negative;
    int const natural = static_cast<int>(dividend.scale) - static_cast<int>(divisor.scale);
    bool const exact = dividend.coefficient % divisor.coefficient == 0;
    if (exact && natural >= 0)
        return make(dividend.coefficient / divisor.coefficient, static_cast<std::uint32_t>(natural), negative);

    u256 numerator = widen(dividend.coefficient);
    u256 const denominator = widen(divisor.coefficient);
    std::uint32_t scale = 0;
    if (natural < 0)
        numerator *= power_of_ten(static_cast<std::uint32_t>(-natural));
    else
        scale = static_cast<std::uint32_t>(natural);
    u256 quotient = numerator / denominator;
    u256 remainder = numerator % denominator;
    if (quotient >= wide_limit())
        return std::nullopt;
    if (exact) // natural < 0: only brought up to scale 0
        return make(narrow(quotient), 0, negative);
    while (remainder != 0 && scale < decimal_max_scale) {
        u256 const widened = remainder * 10;
        u256 const next = quotient * 10 + widened / denominator;
        if (next >= wide_limit())
            break;
        quotient = next;
        remainder = widened % denominator;
        ++scale;
    }
    if (remainder != 0) {
        u256 const twice = remainder * 2;
        if (twice > denominator || (twice == denominator && (quotient & 1) != 0))
            ++quotient;
        while (quotient >= wide_limit()) {
            if (scale == 0)
                return std::nullopt;
            quotient = drop_digits_half_even(quotient, 1);
            --scale;
        }
    }
    while (scale > 0 && quotient % 10 == 0) {
        quotient /= 10;
        --scale;
    }
    return make(narrow(quotient), scale, negative);
}

int decimal_cmp(Decimal const& a, Decimal const& b)
{
    bool const a_negative = a.negative && !a.is_zero();
    bool const b_negative = b.negative && !b.is_zero();
    if (a_negative != b_negative)
        return a_negative ? -1 : 1;
    std::uint32_t const scale = std::max(a.scale, b.scale);
    u256 const left = widen(a.coefficient) * power_of_ten(scale - a.scale);
    u256 const right = widen(b.coefficient) * power_of_ten(scale - b.scale);
    int const magnitude = left < right ? -1 : (left > right ? 1 : 0);
    return a_negative ? -magnitude : magnitude;
}

} // namespace tarvex::scripts
