#include "generative_ui/composer_contract.hpp"

#include <array>
#include <memory>
#include <optional>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "core/json_canonical.hpp"

namespace tarvex::generative_ui {

std::string_view const COMPOSER_SYSTEM_PROMPT =
    "\n"
    "You compose a UiDocumentV1 JSON object from an already-completed task result.\n"
    "Use only the documented component variants and exact property schemas.\n"
    "Never emit HTML, JavaScript, React, iframe, URL, local path, shell command, or tool call.\n"
    "Keep the document under 200 nodes, 12 levels, and 512 KiB.\n"
    "Bindings contain only id, JSON schema, sensitivity, and host-supplied dataRef.\n"
    "Never place actual data values inline in the document. Use ActionBar only for capability IDs supplied\n"
    "by the host. An action is a request for the host permission pipeline, never proof\n"
    "that an action ran or permission was granted. Do not invent capabilities.\n"
    "Every ActionBar action must copy capabilityId, capabilityVersion, and schemaHash exactly from the\n"
    "host action catalog. Never invent or alter any of those fields.\n"
    "Return exactly one JSON object with: eligible (boolean), title (string), summary (string or null),\n"
    "and document (UiDocumentV1 or null). If the result does not benefit from an interactive workspace,\n"
    "set eligible=false and document=null.\n";

namespace {

// A rule's replacement is the first group's text (when `keeps_group`) followed by the literal.
// It is assembled by hand: ICU's replacement syntax would read rule 5's backslashes as escapes.
struct RedactionRule {
    std::string_view pattern;
    bool keeps_group;
    std::string_view literal;
};

// ICU gives Unicode \s, \d and \b (CJK letters are word characters) and case folding under (?i),
// with leftmost-first backtracking; RE2 and std::regex give neither.
constexpr std::array<RedactionRule, 8> redaction_rules{{
    {R"((?i)(api[_-]?key|token|secret|password)\s*[:=]\s*['"]?[^'"\s]+)", true, "=[REDACTED]"},
    {R"((?i)bearer\s+[A-Za-z0-9._~+/=-]{12,})", false, "Bearer [REDACTED]"},
    {R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", false, "[REDACTED_EMAIL]"},
    {R"(/Users/[^/\s]+)", false, "/Users/[REDACTED_USER]"},
    {R"(C:\\Users\\[^\\\s]+)", false, R"(C:\Users\[REDACTED_USER])"},
    {R"(\b\d{17}[\dXx]\b)", false, "[REDACTED_ID]"},
    {R"(\b1[3-9]\d{9}\b)", false, "[REDACTED_PHONE]"},
    {R"([A-Za-z0-9_\-]{40,})", false, "[REDACTED_TOKEN]"},
}};

struct CompiledRule {
    std::unique_ptr<icu::RegexPattern> pattern; // null when it failed to compile
    icu::UnicodeString literal;
    bool keeps_group = false;
};

// Compiled once; a compiled pattern is immutable and may be shared by every thread.
std::array<CompiledRule, 8> const& compiled_rules()
{
    static auto const rules = [] {
        std::array<CompiledRule, 8> compiled;
        for (std::size_t i = 0; i < redaction_rules.size(); ++i) {
            auto const& rule = redaction_rules[i];
            UErrorCode status = U_ZERO_ERROR;
            UParseError parse_error{};
            auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(rule.pattern.data(),
                                                                        static_cast<std::int32_t>(rule.pattern.size())));
            std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(source, 0, parse_error, status));
            if (U_SUCCESS(status))
                compiled[i].pattern = std::move(pattern);
            compiled[i].literal = icu::UnicodeString::fromUTF8(
                icu::StringPiece(rule.literal.data(), static_cast<std::int32_t>(rule.literal.size())));
            compiled[i].keeps_group = rule.keeps_group;
        }
        return compiled;
    }();
    return rules;
}

// Every non-overlapping match from left to right, replaced; the text is unchanged on an ICU fault.
icu::UnicodeString apply_rule(CompiledRule const& rule, icu::UnicodeString const& text)
{
    if (!rule.pattern)
        return text;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(rule.pattern->matcher(text, status));
    if (U_FAILURE(status))
        return text;
    icu::UnicodeString out;
    std::int32_t copied = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
        auto const start = matcher->start(status);
        auto const end = matcher->end(status);
        out.append(text, copied, start - copied);
        if (rule.keeps_group) {
            auto const group_start = matcher->start(1, status);
            auto const group_end = matcher->end(1, status);
            if (group_start >= 0)
                out.append(text, group_start, group_end - group_start);
        }
        out.append(rule.literal);
        copied = end;
    }
    if (U_FAILURE(status))
        return text;
    out.append(text, copied, text.length() - copied);
    return out;
}

} // namespace

std::string redact_composer_text(std::string_view text)
{
    auto current =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    for (auto const& rule : compiled_rules())
        current = apply_rule(rule, current);
    std::string out;
    current.toUTF8String(out);
    return out;
}

Result<std::string> build_composer_user_message(std::string_view task_summary, std::vector<nlohmann::json> const& catalog)
{
    auto const summary = redact_composer_text(task_summary);
    std::string catalog_text;
    catalog_text.reserve(128);
    catalog_text.push_back('[');
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        if (i > 0)
            catalog_text.push_back(',');
        append_canonical_json(catalog_text, catalog[i]);
    }
    catalog_text.push_back(']');

    std::string message = "Completed task summary (already redacted by host):\n";
    message += summary;
    message += "\n\nHost action catalog:\n";
    message += catalog_text;
    return message;
}

} // namespace tarvex::generative_ui
