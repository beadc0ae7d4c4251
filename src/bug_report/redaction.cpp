#include "bug_report/redaction.hpp"

#include "core/text.hpp"
#include "core/text_pattern.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvex::bug_report {

namespace {

// RE2's \s, \d and \b are ASCII-only; the rules screen user text, so they spell out Unicode
// White_Space and decimal digits.
#define WS TARVEX_RE_WHITE_SPACE
#define DIGIT "\\p{Nd}"
// A secret-bearing key is one that ends in one of these words ("-" or "_" alike): the JSON rule
// takes the whole quoted key, the pair rules match from the word on.
#define SECRET_KEY_ENDINGS \
    "token|secret|password|passwd|api[-_]?key|private[-_]key|secret[-_]?access[-_]?key|credentials?|authorization|cookie"
// The header form ("API-KEY: value") leaves out the words whose values have rules of their own
// (a bearer credential, a cookie's pairs).
#define HEADER_SECRET_KEY_ENDINGS \
    "token|secret|password|passwd|api[-_]?key|private[-_]key|secret[-_]?access[-_]?key|credentials?"
// A JSON string with its escapes, so that an escaped quote does not end the value early.
#define JSON_STRING "\"(?:[^\"\\\\]|\\\\.)*\""

struct Rule {
    char const* name;
    char const* pattern;
    char const* replacement;
    // Text that every match contains: a text without it is left alone without running the
    // pattern (most log texts have none of them).
    std::string_view needs;
};

constexpr Rule rule_table[] = {
    // The user information of a URL of any scheme ("ftp://user:pw@host", "redis://:pw@host"), up
    // to its last "@" before the path. First, so that the e-mail rule does not take half of it;
    // http(s) URLs are then masked whole below.
    {"URL user information regex", "(?i)([A-Z][A-Z0-9+.-]*://)[^/?#" WS "\"'<>]+@", "\\1[REDACTED]@", "://"},
    {"email regex", R"((?i)[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,})", "[REDACTED_EMAIL]", "@"},
    {"json secret regex",
     "(?i)\"((?:[^\"\\\\]|\\\\.)*?(?:" SECRET_KEY_ENDINGS "))\"[" WS "]*:[" WS "]*" JSON_STRING,
     "\"\\1\":\"[REDACTED]\"", ":"},
    {"kv secret regex", "(?i)(" SECRET_KEY_ENDINGS ")=([^&" WS "]+)", "\\1=[REDACTED]", "="},
    {"header secret regex", "(?i)((?:" HEADER_SECRET_KEY_ENDINGS ")[" WS "]*:[" WS "]*)[^&,;\"'" WS "]+",
     "\\1[REDACTED]", ":"},
    {"query secret regex", "(?i)([?&](?:authorization|code|cookie|password|secret|session|token)=)[^&#" WS "]+",
     "\\1[REDACTED]", "="},
    {"bearer regex", "Bearer[" WS "]+[A-Za-z0-9._-]+", "Bearer [REDACTED]", "Bearer"},
    {"jwt regex", R"([A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})", "[REDACTED_JWT]", "."},
    {"api key regex", "sk-[A-Za-z0-9_-]+", "sk-[REDACTED]", "sk-"},
    {"URL regex", "(?i)https?://[^" WS "\"'<>]+", "[REDACTED_URL]", "://"},
    {"Windows UNC path regex", "(?i)(?P<prefix>^|[" WS "\"'(=:\\[,])\\\\\\\\[^\\r\\n\"'<>|\\[\\]]+",
     "\\1[REDACTED_PATH]", "\\\\"},
    {"Windows absolute path regex", "(?i)(?P<prefix>^|[" WS "\"'(=:\\[,])[A-Z]:[\\\\/]+[^\\r\\n\"'<>|\\[\\]]*",
     "\\1[REDACTED_PATH]", ":"},
    {"Unix absolute path regex",
     "(?P<prefix>^|[" WS "\"'(=:\\[,])/(?:Users|home|tmp|var|private|Volumes|opt|usr|etc|Library|Applications|System|"
     "dev|run|srv|mnt|media|root|workspace|data|nix|bin|sbin)(?:/[^\\r\\n\"'<>|\\[\\]]*)?",
     "\\1[REDACTED_PATH]", "/"},
};

// Applied last, while the program's own ids step aside.
constexpr Rule phone_rule = {
    "international phone regex",
    "(?P<prefix>^|[^A-Za-z0-9])(?:\\+" DIGIT "{1,3}[" WS "().-]*)?(?:" DIGIT "[" WS "().-]*){9,14}" DIGIT
    "(?P<suffix>$|[^A-Za-z0-9])",
    "\\1[REDACTED_PHONE]\\2", {}};

// The ids the program makes (incident, execution, run, session and the rest: new_uuid_v4's text,
// alone or after a prefix such as "project-trust:") hold runs of digits that the phone rule would
// take, and a user who quotes an id must find it in the log. An id is bounded like a phone
// number: no ASCII letter or digit on either side.
constexpr std::string_view id_pattern = "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}";

// The three timestamp forms, tried in this order; the word boundaries around them are checked
// by hand because RE2's \b knows only ASCII word characters.
#define TIMESTAMP_FORMS                                                                                              \
    DIGIT "{4}[-/.]" DIGIT "{1,2}[-/.]" DIGIT "{1,2}(?:[ T]" DIGIT "{1,2}:" DIGIT "{2}(?::" DIGIT "{2})?(?:[.,]" DIGIT \
          "+)?(?:Z|[+-]" DIGIT "{2}:?" DIGIT "{2})?)?"                                                                \
    "|" DIGIT "{1,2}:" DIGIT "{2}(?::" DIGIT "{2})?(?:[.,]" DIGIT "+)?(?:Z|[+-]" DIGIT "{2}:?" DIGIT "{2})?"           \
    "|" DIGIT "{4}" DIGIT "{2}" DIGIT "{2}[ T]?" DIGIT "{6}"
#define WORD_CHAR TARVEX_RE_WORD_CHAR

// The patterns every text goes through: they compile in well under a millisecond.
struct Patterns {
    std::vector<std::pair<std::unique_ptr<RE2>, std::string>> rules;
    std::unique_ptr<RE2> id;
    std::unique_ptr<RE2> digit; // one decimal digit, of any script
};

// The patterns of timestamps and phone numbers. Their Unicode digit and word classes, repeated,
// take several milliseconds to compile; both are made of digits, so a text without one never
// needs them, and prepare_redaction compiles them while start-up goes on.
struct DigitPatterns {
    std::unique_ptr<RE2> phone;
    std::unique_ptr<RE2> timestamp;      // a candidate start
    std::unique_ptr<RE2> bounded;        // anchored: the timestamp, then a non-word character or the end
    std::unique_ptr<RE2> word_character; // one character
};

std::unique_ptr<RE2> compile(char const* name, std::string const& pattern) {
    auto compiled = std::make_unique<RE2>(pattern);
    if (!compiled->ok()) {
        std::fprintf(stderr, "%s: %s\n", name, compiled->error().c_str());
        std::abort();
    }
    return compiled;
}

Patterns const& patterns() {
    static Patterns const compiled = [] {
        Patterns p;
        for (auto const& rule : rule_table) {
            p.rules.emplace_back(compile(rule.name, rule.pattern), rule.replacement);
        }
        p.id = compile("id regex is static", std::string(id_pattern));
        p.digit = compile("digit regex is static", DIGIT);
        return p;
    }();
    return compiled;
}

DigitPatterns const& digit_patterns() {
    static DigitPatterns const compiled = [] {
        DigitPatterns p;
        p.phone = compile(phone_rule.name, phone_rule.pattern);
        p.timestamp = compile("timestamp regex is static", "(?:" TIMESTAMP_FORMS ")");
        p.bounded = compile("timestamp regex is static", "(" TIMESTAMP_FORMS ")(?:$|[^" WORD_CHAR "])");
        p.word_character = compile("timestamp regex is static", "[" WORD_CHAR "]");
        return p;
    }();
    return compiled;
}

// The character that ends just before `at`, none at the start.
std::string_view previous_character(std::string_view text, std::size_t at) {
    if (at == 0) {
        return {};
    }
    std::size_t start = utf8_char_start_before(text, at);
    return text.substr(start, at - start);
}

std::size_t next_character_end(std::string_view text, std::size_t at) { return at + utf8_sequence_length(text, at); }

// Private-use characters around a tag: no rule's pattern matches across one.
constexpr std::string_view placeholder_open = "\xEE\x80\x80";
constexpr std::string_view placeholder_close = "\xEE\x80\x81";

std::string placeholder(std::string_view tag, std::size_t index)
{
    return std::string(placeholder_open) + std::string(tag) + std::to_string(index) + std::string(placeholder_close);
}

using Masked = std::vector<std::pair<std::string, std::string>>; // placeholder, original text

// The index of the placeholder of `tag` that starts at `at` ("\uE000TAG12\uE001"), and where it
// ends; none when none starts there.
std::optional<std::pair<std::size_t, std::size_t>> placeholder_at(std::string_view text, std::size_t at,
                                                                  std::string_view tag)
{
    if (text.substr(at).substr(0, placeholder_open.size()) != placeholder_open ||
        text.substr(at + placeholder_open.size()).substr(0, tag.size()) != tag)
        return std::nullopt;
    std::size_t const digits = at + placeholder_open.size() + tag.size();
    std::size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    // The digits as placeholder() writes them: no leading zero, and few enough to be an index.
    if (end == digits || end - digits > 18 || (text[digits] == '0' && end - digits > 1) ||
        text.substr(end).substr(0, placeholder_close.size()) != placeholder_close)
        return std::nullopt;
    std::size_t index = 0;
    for (std::size_t i = digits; i < end; ++i)
        index = index * 10 + static_cast<std::size_t>(text[i] - '0');
    return std::pair{index, end + placeholder_close.size()};
}

// Puts every placeholder of `tag` back in one pass over the text.
void put_back(std::string& text, std::string_view tag, Masked const& masked)
{
    if (masked.empty())
        return;
    std::string_view const source = text;
    std::string out;
    out.reserve(source.size());
    std::size_t copied = 0;
    for (auto at = source.find(placeholder_open); at != std::string_view::npos; at = source.find(placeholder_open, at)) {
        auto const found = placeholder_at(source, at, tag);
        if (!found || found->first >= masked.size()) {
            ++at;
            continue;
        }
        out.append(source.substr(copied, at - copied));
        out += masked[found->first].second;
        copied = at = found->second;
    }
    out.append(source.substr(copied));
    text = std::move(out);
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Replaces each bounded id with a placeholder.
Masked mask_ids(std::string& text, RE2 const& id)
{
    Masked ids;
    std::string out;
    std::string_view const source = text;
    std::size_t copied = 0;
    std::size_t search = 0;
    re2::StringPiece found;
    while (search < source.size() && id.Match(source, search, source.size(), RE2::UNANCHORED, &found, 1)) {
        auto const start = static_cast<std::size_t>(found.data() - source.data());
        auto const end = start + found.size();
        bool const bounded = (start == 0 || !is_ascii_alnum(source[start - 1])) &&
                             (end == source.size() || !is_ascii_alnum(source[end]));
        if (!bounded) {
            search = start + 1;
            continue;
        }
        out.append(source.substr(copied, start - copied));
        auto marker = placeholder("ID", ids.size());
        out += marker;
        ids.emplace_back(std::move(marker), std::string(found.data(), found.size()));
        copied = end;
        search = end;
    }
    if (ids.empty())
        return ids;
    out.append(source.substr(copied));
    text = std::move(out);
    return ids;
}

} // namespace

void prepare_redaction()
{
    static std::once_flag started;
    std::call_once(started, [] {
        // Joined when the program ends, so that it never outlives what it compiles.
        static std::jthread compiling([] { (void)digit_patterns(); });
    });
}

std::string redact_text(std::string_view input)
{
    auto const& compiled = patterns();
    std::string const source = utf8_lossy(input);
    std::string_view const text = source;
    // Timestamps and phone numbers are made of digits: without one, neither step can change the
    // text (no rule's replacement brings one in).
    DigitPatterns const* digits = RE2::PartialMatch(text, *compiled.digit) ? &digit_patterns() : nullptr;

    // Timestamps step aside first, so that no rule takes a date for a phone number.
    std::string masked;
    masked.reserve(text.size());
    Masked stamps;
    std::size_t copied = 0;
    std::size_t search = 0;
    while (digits != nullptr && search < text.size()) {
        re2::StringPiece found;
        if (!digits->timestamp->Match(text, search, text.size(), RE2::UNANCHORED, &found, 1)) {
            break;
        }
        auto const start = static_cast<std::size_t>(found.data() - text.data());
        re2::StringPiece groups[2];
        bool const boundary_before =
            start == 0 || !RE2::FullMatch(previous_character(text, start), *digits->word_character);
        if (boundary_before && digits->bounded->Match(text, start, text.size(), RE2::ANCHOR_START, groups, 2)) {
            auto const stamp = std::string_view(groups[1].data(), groups[1].size());
            masked.append(text.substr(copied, start - copied));
            auto marker = placeholder("TS", stamps.size());
            masked += marker;
            stamps.emplace_back(std::move(marker), std::string(stamp));
            copied = start + stamp.size();
            search = copied;
            continue;
        }
        search = next_character_end(text, start);
    }
    masked.append(text.substr(copied));

    for (std::size_t index = 0; index < std::size(rule_table); ++index) {
        if (masked.find(rule_table[index].needs) == std::string::npos)
            continue;
        auto const& [rule, replacement] = compiled.rules[index];
        RE2::GlobalReplace(&masked, *rule, replacement);
    }
    // Every id has its dashes.
    auto const ids = masked.find('-') == std::string::npos ? Masked{} : mask_ids(masked, *compiled.id);
    if (digits != nullptr)
        RE2::GlobalReplace(&masked, *digits->phone, phone_rule.replacement);
    put_back(masked, "ID", ids);
    put_back(masked, "TS", stamps);

    // Cap by characters, not bytes, so a multi-byte character is never cut in half.
    if (utf8_char_count(masked) > redacted_text_max_chars)
        return std::string(utf8_prefix(masked, redacted_text_max_chars)) + "...[TRUNCATED]";
    return masked;
}

namespace {

// Field names are compared by their ASCII letters and digits, lower-cased.
std::string normalize_key(std::string_view key)
{
    std::string normalized;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z')
            normalized += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            normalized += c;
    }
    return normalized;
}

// The fault fields and their like: checked first, so that "errorcode" is not taken for an error.
constexpr std::string_view never_sensitive_keys[] = {
    "event",      "phase",      "elapsedms",  "errorcode",  "operation",     "appversion",
    "httpstatus", "incidentid", "sourcekind", "sqlitecode", "schemaversion", "retryafterseconds",
};

constexpr std::string_view sensitive_keys[] = {
    "err",          "sql",          "url",           "body",         "file",        "path",
    "token",        "email",        "error",         "cause",        "stack",       "query",
    "cookie",       "secret",       "prompt",        "output",       "detail",      "content",
    "details",      "preview",      "request",       "password",     "response",    "filename",
    "filepath",     "rawerror",     "sqlquery",      "endpoint",     "useremail",   "errorname",
    "workingdir",   "stacktrace",   "errordetail",   "projectname",  "projectpath", "requestbody",
    "sessiontitle", "errormessage", "responsebody",  "authorization", "componentstack",
};

// "key", "credential" and "credentials" name secrets as often as "token" does ("api_key",
// "clientCredentials").
constexpr std::string_view sensitive_key_endings[] = {
    "args",     "arguments", "body",     "cause",   "command",    "content",   "cookie",     "detail",
    "details",  "document",  "email",    "endpoint", "err",       "error",     "file",       "filename",
    "filepath", "headers",   "output",   "params",  "parameters", "password",  "path",       "preview",
    "prompt",   "query",     "reason",   "request", "response",   "secret",    "sql",        "stack",
    "token",    "uri",       "url",      "workingdir", "key",     "credential", "credentials",
};

template <std::size_t N>
bool is_one_of(std::string_view key, std::string_view const (&names)[N])
{
    return std::find(std::begin(names), std::end(names), key) != std::end(names);
}

} // namespace

bool is_sensitive_user_data_key(std::string_view key)
{
    auto const normalized = normalize_key(key);
    if (normalized.empty() || is_one_of(normalized, never_sensitive_keys))
        return false;
    if (is_one_of(normalized, sensitive_keys))
        return true;
    return std::any_of(std::begin(sensitive_key_endings), std::end(sensitive_key_endings),
                       [&](std::string_view ending) { return normalized.ends_with(ending); });
}

nlohmann::json redact_field_value(std::string_view name, nlohmann::json const& value)
{
    if (is_sensitive_user_data_key(name))
        return std::string(redacted_user_data);
    if (value.is_string())
        return redact_text(value.get_ref<std::string const&>());
    return value;
}

std::string redact_field_text(std::string_view name, std::string_view text)
{
    if (is_sensitive_user_data_key(name))
        return std::string(redacted_user_data);
    return redact_text(text);
}

} // namespace tarvex::bug_report
