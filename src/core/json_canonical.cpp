/*
 * Writes a JSON value by appending to a string the caller owns, which is also the only state the
 * writers share, so what it already holds is kept. One function switches on the value's type and
 * calls itself for elements and members, so stack use grows with nesting. Text and member names go
 * through one escaper, doubles through one formatter.
 */
#include "core/json_canonical.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace tarvex {

void append_canonical_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass the test below
        // 0x20; the cast keeps UTF-8 bytes out of the escape branch.
        auto const byte = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0xf]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

void append_canonical_float(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Scientific form gives the shortest round-trip digits with their exponent: "-1.5e+300".
    char buffer[64];
    // The shortest form takes at most 24 characters, as in -2.2250738585072014e-308, so the buffer
    // always holds it.
    auto const written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
    // Negative zero comes as -0e+00 and keeps its sign, ending as -0.0.
    if (scientific.front() == '-') {
        out.push_back('-');
        scientific.remove_prefix(1);
    }
    auto const e_at = scientific.find('e');
    std::string digits;
    for (char ch : scientific.substr(0, e_at))
        if (ch != '.')
            digits.push_back(ch);
    // The buffer has no terminating NUL, hence the string copy; atoi accepts the sign and the zero
    // padding of +05.
    int exponent = std::atoi(std::string(scientific.substr(e_at + 1)).c_str());
    auto const n = static_cast<int>(digits.size());
    if (exponent >= -5 && exponent <= 15) {
        if (exponent < 0) {
            out += "0.";
            // 1.5e-04 has digits 15 and exponent -4: three zeros follow the point, giving 0.00015.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (exponent <= n - 2) {
            // 1.2345e+02 has five digits and exponent 2: three go before the point, giving 123.45.
            // The condition leaves at least one digit for the fraction.
            out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(exponent + 1));
        } else {
            out += digits;
            // Here the exponent is at least n - 1, so the count cannot be negative: 1.5e+03 adds
            // two zeros to 15, giving 1500.0.
            out.append(static_cast<std::size_t>(exponent - n + 1), '0');
            out += ".0";
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    // Going through an int drops the padding, so e-06 becomes e-6.
    out += std::to_string(std::abs(exponent));
}

void append_canonical_json(std::string& out, nlohmann::json const& value)
{
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
    case Type::discarded:
    case Type::binary: out += "null"; return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    // Kept apart from the signed case because values above the int64 maximum would turn negative
    // there.
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Type::number_float: append_canonical_float(out, value.get<double>()); return;
    case Type::string: append_canonical_string(out, value.get_ref<std::string const&>()); return;
    case Type::array: {
        out.push_back('[');
        bool first = true;
        for (auto const& item : value) {
            if (!first)
                out.push_back(',');
            first = false;
            append_canonical_json(out, item);
        }
        out.push_back(']');
        return;
    }
    case Type::object: {
        // nlohmann's objects are std::map<std::string, ...>: their order is already the ascending
        // byte order of the names (char_traits<char> compares as unsigned char).
        out.push_back('{');
        bool first = true;
        for (auto const& [name, member] : value.items()) {
            if (!first)
                out.push_back(',');
            first = false;
            // Names were ordered by their raw bytes, before escaping.
            append_canonical_string(out, name);
            out.push_back(':');
            append_canonical_json(out, member);
        }
        out.push_back('}');
        return;
    }
    }
}

std::string write_canonical_json(nlohmann::json const& value)
{
    std::string out;
    append_canonical_json(out, value);
    return out;
}

} // namespace tarvex
