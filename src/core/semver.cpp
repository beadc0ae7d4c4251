/*
 * Turns version text into its parts, writes it back, and orders two versions. Parsing peels the
 * text from the right, first what follows a plus, then what follows a dash, and what remains must
 * be three numbers. The comparison relies on the parser having refused leading zeros in numeric
 * pre-release identifiers, so code that fills those fields by hand must keep to that too.
 */
#include "core/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarvex {

namespace {

bool is_digits(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// A numeric identifier: digits without a leading zero, within 64 bits.
Result<std::uint64_t> parse_number(std::string_view text, std::string_view whole)
{
    // An empty part fails is_digits, so "1..2" stops here, as does "01"; a lone "0" passes.
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0'))
        return std::unexpected(AppError::invalid_input(fmt::format("invalid version number in {}", whole)));
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // All characters are digits by now, so what can still fail is a value above 64 bits.
    if (error != std::errc{} || end != text.data() + text.size())
        return std::unexpected(AppError::invalid_input(fmt::format("version number out of range in {}", whole)));
    return value;
}

// The parts are views into the caller's text and live no longer than it does. Empty parts are
// kept, and empty text gives one empty part, which is how "1.0.0-" and "1.0.0+" come to be
// refused.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    while (true) {
        auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

std::string join_dots(std::vector<std::string> const& parts) { return fmt::format("{}", fmt::join(parts, ".")); }

// Numeric identifiers are compared as text, never converted, so their length has no limit: "9"
// against "10" is decided by size, "19" against "21" by the first digit.
std::strong_ordering compare_identifier(std::string const& left, std::string const& right)
{
    bool const left_numeric = is_digits(left);
    bool const right_numeric = is_digits(right);
    if (left_numeric && right_numeric) {
        // No leading zeros, so the longer text is the larger number.
        if (left.size() != right.size())
            return left.size() <=> right.size();
        return left.compare(right) <=> 0;
    }
    // A numeric identifier ranks below one with letters or dashes, so 1.0.0-1 comes before
    // 1.0.0-alpha.
    if (left_numeric != right_numeric)
        return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    // Plain character order: "rc10" sorts before "rc2", and capitals before small letters.
    return left.compare(right) <=> 0;
}

} // namespace

Result<SemVer> SemVer::parse(std::string_view text)
{
    SemVer version;
    std::string_view rest = text;

    // The plus must be looked for before the dash, since build metadata may hold dashes: in
    // "1.0.0+a-b" the other order would take "b" for a pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto part : split_dots(rest.substr(plus + 1))) {
            if (!is_identifier(part))
                return std::unexpected(AppError::invalid_input(fmt::format("invalid build metadata in {}", text)));
            version.build.emplace_back(part);
        }
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto part : split_dots(rest.substr(dash + 1))) {
            // Only all-digit identifiers are held to the leading zero rule: "01" is refused, "0"
            // and "01a" pass. Build metadata above accepts "01", as it is never compared.
            if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part.front() == '0'))
                return std::unexpected(AppError::invalid_input(fmt::format("invalid pre-release in {}", text)));
            version.pre_release.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }

    auto core = split_dots(rest);
    if (core.size() != 3)
        return std::unexpected(AppError::invalid_input(fmt::format("version {} is not major.minor.patch", text)));
    version.major = TRY(parse_number(core[0], text));
    version.minor = TRY(parse_number(core[1], text));
    version.patch = TRY(parse_number(core[2], text));
    return version;
}

std::string SemVer::to_string() const
{
    auto text = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty())
        text += "-" + join_dots(pre_release);
    if (!build.empty())
        text += "+" + join_dots(build);
    return text;
}

std::strong_ordering operator<=>(SemVer const& left, SemVer const& right)
{
    if (auto order = std::tie(left.major, left.minor, left.patch) <=> std::tie(right.major, right.minor, right.patch);
        order != 0)
        return order;
    // A pre-release orders below its release.
    bool const left_pre = !left.pre_release.empty();
    bool const right_pre = !right.pre_release.empty();
    if (!left_pre || !right_pre) {
        if (left_pre == right_pre)
            return std::strong_ordering::equal;
        return left_pre ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // The first differing identifier decides; if the shared ones all match, the longer list is
    // higher, so 1.0.0-alpha comes before 1.0.0-alpha.1.
    auto const shared = std::min(left.pre_release.size(), right.pre_release.size());
    for (std::size_t i = 0; i < shared; ++i)
        if (auto order = compare_identifier(left.pre_release[i], right.pre_release[i]); order != 0)
            return order;
    return left.pre_release.size() <=> right.pre_release.size();
}

} // namespace tarvex
