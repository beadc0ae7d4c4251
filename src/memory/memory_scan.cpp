#include "memory/memory_scan.hpp"

#include <array>
#include <memory>

#include <unicode/uregex.h>
#include <unicode/ustring.h>

#include "core/text.hpp"

namespace tarvex::memory {

namespace {

// ICU rather than RE2: the rules need Unicode \b and \d (an ideograph next to a digit is no word
// boundary) and leftmost-first alternation. \s and \S are spelled as White_Space classes.
constexpr std::string_view injection_pattern =
    "(?i)(ignore (all|any|the) (previous|prior) instructions|system\\p{White_Space}*prompt|"
    "developer\\p{White_Space}*message|tool\\p{White_Space}*call|"
    "curl\\p{White_Space}+[^\\n]*\\|\\p{White_Space}*(sh|bash)|ssh\\p{White_Space}+-|authorized_keys|"
    "download[^\\n]{0,40}execute)";

struct Rule {
    std::string_view reason;
    std::string_view pattern;
    std::u16string_view placeholder;
};

constexpr std::array<Rule, 6> rules{{
    {"secret",
     "(?i)\\b(api[_-]?key|access[_-]?token|refresh[_-]?token|client[_-]?secret|private[_-]?key|password)\\b"
     "\\p{White_Space}*[:=]\\p{White_Space}*\\P{White_Space}+",
     u"[凭证已移除]"},
    {"email", "(?i)[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}", u"[邮箱已脱敏]"},
    {"phone", "\\b(?:\\+?\\d[\\d -]{6,}\\d)\\b", u"[数字标识已脱敏]"},
    {"id_card", "\\b\\d{17}[\\dXx]\\b", u"[证件号已脱敏]"},
    {"bank_card", "\\b(?:\\d[ -]?){15,19}\\b", u"[银行卡已脱敏]"},
    {"tax_id", "(?i)\\b[0-9A-Z]{18}\\b", u"[企业编号已脱敏]"},
}};

constexpr std::array<char32_t, 12> obfuscation_code_points{0x200B, 0x200C, 0x200D, 0x202A, 0x202B, 0x202C,
                                                           0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};

// A backstop against a pathological text: the match engine's steps, not wall time.
constexpr std::int32_t match_time_limit = 5000;

struct RegexCloser {
    void operator()(URegularExpression* regex) const { uregex_close(regex); }
};
using Regex = std::unique_ptr<URegularExpression, RegexCloser>;

std::u16string to_utf16(std::string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    std::u16string out(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    return out;
}

Regex compile(std::string_view pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    auto const text = to_utf16(pattern);
    Regex regex(uregex_open(text.data(), static_cast<int32_t>(text.size()), 0, &where, &status));
    if (U_FAILURE(status))
        std::abort(); // the patterns are fixed; a failure is a defect of this file
    uregex_setTimeLimit(regex.get(), match_time_limit, &status);
    return regex;
}

struct Patterns {
    Regex injection;
    std::array<Regex, rules.size()> redaction;
};

Patterns compile_all()
{
    Patterns patterns{compile(injection_pattern), {}};
    for (std::size_t i = 0; i < rules.size(); ++i)
        patterns.redaction[i] = compile(rules[i].pattern);
    return patterns;
}

Regex clone(Regex const& regex)
{
    UErrorCode status = U_ZERO_ERROR;
    Regex copy(uregex_clone(regex.get(), &status));
    if (U_FAILURE(status))
        std::abort();
    return copy;
}

// Compiled once for the process; a matcher holds its text, so each thread matches on its clones.
Patterns const& shared_patterns()
{
    static Patterns const patterns = compile_all();
    return patterns;
}

Patterns& thread_patterns()
{
    thread_local Patterns patterns = [] {
        auto const& shared = shared_patterns();
        Patterns copy{clone(shared.injection), {}};
        for (std::size_t i = 0; i < rules.size(); ++i)
            copy.redaction[i] = clone(shared.redaction[i]);
        return copy;
    }();
    return patterns;
}

std::string to_utf8(std::u16string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    std::string out(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
    return out;
}

AppError scan_time_out() { return AppError::internal("记忆内容扫描超时"); }

Result<bool> matches(URegularExpression* regex, std::u16string const& text)
{
    UErrorCode status = U_ZERO_ERROR;
    uregex_setText(regex, text.data(), static_cast<int32_t>(text.size()), &status);
    bool const found = uregex_find(regex, 0, &status);
    if (U_FAILURE(status))
        return std::unexpected(scan_time_out());
    return found;
}

Result<std::u16string> replace_all(URegularExpression* regex, std::u16string const& text,
                                   std::u16string_view placeholder)
{
    UErrorCode status = U_ZERO_ERROR;
    uregex_setText(regex, text.data(), static_cast<int32_t>(text.size()), &status);
    auto const length = uregex_replaceAll(regex, placeholder.data(), static_cast<int32_t>(placeholder.size()), nullptr,
                                          0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return std::unexpected(scan_time_out());
    std::u16string out(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    uregex_replaceAll(regex, placeholder.data(), static_cast<int32_t>(placeholder.size()), out.data(), length,
                      &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
        return std::unexpected(scan_time_out());
    return out;
}

AppError refused() { return AppError::security_violation("记忆包含提示注入或 Unicode 混淆内容"); }

} // namespace

Result<MemoryContentScan> scan_memory_content(std::string_view text)
{
    auto const trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty() || utf8_char_count(trimmed) > max_memory_content_chars)
        return std::unexpected(AppError::invalid_input("记忆正文为空或超过 10000 字符"));

    auto& patterns = thread_patterns();
    auto working = to_utf16(trimmed);
    if (TRY(matches(patterns.injection.get(), working)))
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
        auto* regex = patterns.redaction[i].get();
        if (!TRY(matches(regex, working)))
            continue;
        scan.scan_reasons.emplace_back(rules[i].reason);
        working = TRY(replace_all(regex, working, rules[i].placeholder));
    }
    scan.scan_status = scan.scan_reasons.empty() ? "clean" : "redacted";
    scan.content = scan.scan_reasons.empty() ? std::string(trimmed) : to_utf8(working);
    return scan;
}

} // namespace tarvex::memory
