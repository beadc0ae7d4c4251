#include "generative_ui/composer_contract.hpp"

#include <array>
#include <vector>

#include "core/json_canonical.hpp"
#include "core/text.hpp"
#include "core/text_pattern.hpp"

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

#define WS TARVEX_RE_WHITE_SPACE
#define WORD TARVEX_RE_WORD_CHAR

// A rule's replacement is the first group's text (when `keeps_group`) followed by the literal,
// every character of it literal.
struct RedactionRule {
    std::string_view pattern;
    bool keeps_group;
    std::string_view literal;
};

// RE2, linear in the text: a backtracking engine rescans a long run of letters from each of its
// starts. The rules' white space and digits are Unicode's, spelled out; a word boundary (\b) is
// the character on its far side, read as context (a non-word character, or the text's end).
constexpr std::array<RedactionRule, 8> redaction_rules{{
    {"(?i)(api[_-]?key|token|secret|password)[" WS "]*[:=][" WS "]*['\"]?[^'\"" WS "]+", true, "=[REDACTED]"},
    {"(?i)bearer[" WS "]+[A-Za-z0-9._~+/=-]{12,}", false, "Bearer [REDACTED]"},
    {R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", false, "[REDACTED_EMAIL]"},
    {"/Users/[^/" WS "]+", false, "/Users/[REDACTED_USER]"},
    {"C:\\\\Users\\\\[^\\\\" WS "]+", false, R"(C:\Users\[REDACTED_USER])"},
    {"(?:^|[^" WORD "])(?P<m>\\p{Nd}{17}[\\p{Nd}Xx])(?:$|[^" WORD "])", false, "[REDACTED_ID]"},
    {"(?:^|[^" WORD "])(?P<m>1[3-9]\\p{Nd}{9})(?:$|[^" WORD "])", false, "[REDACTED_PHONE]"},
    {R"([A-Za-z0-9_\-]{40,})", false, "[REDACTED_TOKEN]"},
}};

#undef WS
#undef WORD

struct CompiledRule {
    TextPattern pattern;
    RedactionRule const* rule;
};

// Compiled once; a compiled pattern is immutable and may be shared by every thread.
std::vector<CompiledRule> const& compiled_rules()
{
    static auto const rules = [] {
        std::vector<CompiledRule> compiled;
        for (auto const& rule : redaction_rules)
            compiled.push_back({TextPattern(rule.pattern), &rule});
        return compiled;
    }();
    return rules;
}

} // namespace

std::string redact_composer_text(std::string_view text)
{
    std::string current = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
    for (auto const& [pattern, rule] : compiled_rules()) {
        auto replaced = pattern.replace_all(current, [rule](std::string& out, TextPattern::Groups groups) {
            if (rule->keeps_group)
                out += groups[1];
            out += rule->literal;
        });
        current = std::move(replaced.text);
    }
    return current;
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
