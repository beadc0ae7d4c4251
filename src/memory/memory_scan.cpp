#include "memory/memory_scan.hpp"

#include <array>
#include <optional>
#include <vector>

#include "core/text.hpp"
#include "core/text_pattern.hpp"
#include "core/unicode_case.hpp"

namespace tarvex::memory {

namespace {

#define WS TARVEX_RE_WHITE_SPACE
#define WORD TARVEX_RE_WORD_CHAR
#define NOT_WORD_BEFORE "(?:^|[^" WORD "])"
#define NOT_WORD_AFTER "(?:$|[^" WORD "])"

// RE2, linear in the text (a backtracking engine rescans a long run from each of its starts).
// White space and digits are Unicode's; a word boundary (\b) is the character on its far side,
// read as context: a text "电话13800138000" holds no phone number standing alone.
constexpr std::string_view injection_pattern =
    "(?i)(ignore (all|any|the) (previous|prior) instructions|system[" WS "]*prompt|"
    "developer[" WS "]*message|tool[" WS "]*call|"
    "curl[" WS "]+[^\\n]*\\|[" WS "]*(sh|bash)|ssh[" WS "]+-|authorized_keys|"
    "download[^\\n]{0,40}execute)";

struct Rule {
    std::string_view reason;
    std::string_view pattern; // empty for the card rule, matched by hand
    std::string_view placeholder;
};

// The key word's closing boundary needs no check: white space or ":" or "=" follows it.
constexpr std::array<Rule, 6> rules{{
    {"secret",
     "(?i)" NOT_WORD_BEFORE "(?P<m>(?:api[_-]?key|access[_-]?token|refresh[_-]?token|client[_-]?secret|"
     "private[_-]?key|password)[" WS "]*[:=][" WS "]*[^" WS "]+)",
     "[凭证已移除]"},
    {"email", "(?i)[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}", "[邮箱已脱敏]"},
    // A "+" starts a number only after a word character, for only there is it a boundary.
    {"phone",
     "(?:" NOT_WORD_BEFORE "(?P<m>\\p{Nd}[\\p{Nd} -]{6,}\\p{Nd})|[" WORD "](?P<m2>\\+\\p{Nd}[\\p{Nd} -]{6,}\\p{Nd}))"
     NOT_WORD_AFTER,
     "[数字标识已脱敏]"},
    {"id_card", NOT_WORD_BEFORE "(?P<m>\\p{Nd}{17}[\\p{Nd}Xx])" NOT_WORD_AFTER, "[证件号已脱敏]"},
    {"bank_card", {}, "[银行卡已脱敏]"},
    {"tax_id", "(?i)" NOT_WORD_BEFORE "(?P<m>[0-9A-Z]{18})" NOT_WORD_AFTER, "[企业编号已脱敏]"},
}};

#undef WS
#undef WORD
#undef NOT_WORD_BEFORE
#undef NOT_WORD_AFTER

constexpr std::array<char32_t, 12> obfuscation_code_points{0x200B, 0x200C, 0x200D, 0x202A, 0x202B, 0x202C,
                                                           0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};

struct Patterns {
    TextPattern injection{injection_pattern};
    std::vector<std::optional<TextPattern>> redaction;
};

// Compiled once; a compiled pattern is immutable and may be shared by every thread.
Patterns const& patterns()
{
    static Patterns const compiled = [] {
        Patterns p;
        for (auto const& rule : rules)
            p.redaction.push_back(rule.pattern.empty() ? std::nullopt : std::optional<TextPattern>(rule.pattern));
        return p;
    }();
    return compiled;
}

bool is_card_separator(std::string_view text, std::size_t at) { return text[at] == ' ' || text[at] == '-'; }

bool digit_at(std::string_view text, std::size_t at)
{
    auto const c = utf8_char_at(text, at);
    return c.valid && is_decimal_digit(c.value);
}

// The end of a bank card number \b(?:\d[ -]?){15,19}\b starting at `start` (a digit after a
// boundary), read as a backtracking engine would: 19 digits, each with its one separator, are
// tried first, then fewer down to 15; for each count the separator after the last digit is taken
// when a word character follows it, else the number ends at the digit when no word character
// follows that.
std::optional<std::size_t> card_end(std::string_view text, std::size_t start)
{
    std::array<std::size_t, 19> digit_ends{};
    std::size_t count = 0;
    for (auto at = start; count < digit_ends.size() && at < text.size() && digit_at(text, at);) {
        at += utf8_sequence_length(text, at);
        digit_ends[count++] = at;
        if (at < text.size() && is_card_separator(text, at))
            ++at;
    }
    for (auto k = count; k >= 15; --k) {
        auto const end = digit_ends[k - 1];
        if (end < text.size() && is_card_separator(text, end))
            return is_word_boundary(text, end + 1) ? end + 1 : end;
        if (is_word_boundary(text, end))
            return end;
    }
    return std::nullopt;
}

// Each start reads at most 19 digits ahead: the text is read a bounded number of times. (Every
// card number is also a phone number, whose rule runs first, so this one keeps its place in the
// order rather than finding much.)
TextPattern::Replaced replace_cards(std::string_view text, std::string_view placeholder)
{
    TextPattern::Replaced out;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (digit_at(text, at) && is_word_boundary(text, at)) {
            if (auto end = card_end(text, at)) {
                out.text.append(text, copied, at - copied);
                out.text += placeholder;
                ++out.count;
                copied = at = *end;
                continue;
            }
        }
        at += utf8_sequence_length(text, at);
    }
    out.text.append(text, copied, std::string_view::npos);
    return out;
}

AppError refused() { return AppError::security_violation("记忆包含提示注入或 Unicode 混淆内容"); }

} // namespace

Result<MemoryContentScan> scan_memory_content(std::string_view text)
{
    auto const trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty() || utf8_char_count(trimmed) > max_memory_content_chars)
        return std::unexpected(AppError::invalid_input("记忆正文为空或超过 10000 字符"));

    auto const& compiled = patterns();
    std::string working = is_valid_utf8(trimmed) ? std::string(trimmed) : utf8_lossy(trimmed);
    if (compiled.injection.found_in(working))
        return std::unexpected(refused());
    for (std::size_t at = 0; at < trimmed.size();) {
        auto const c = utf8_char_at(trimmed, at);
        for (auto hidden : obfuscation_code_points)
            if (c.value == hidden)
                return std::unexpected(refused());
        at += c.length;
    }

    MemoryContentScan scan;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        auto const& pattern = compiled.redaction[i];
        auto replaced = pattern ? pattern->replace_all(working, rules[i].placeholder)
                                : replace_cards(working, rules[i].placeholder);
        if (replaced.count == 0)
            continue;
        scan.scan_reasons.emplace_back(rules[i].reason);
        working = std::move(replaced.text);
    }
    scan.scan_status = scan.scan_reasons.empty() ? "clean" : "redacted";
    scan.content = scan.scan_reasons.empty() ? std::string(trimmed) : std::move(working);
    return scan;
}

} // namespace tarvex::memory
