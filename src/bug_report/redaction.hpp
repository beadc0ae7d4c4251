#pragma once
// Redaction applied before anything is logged or reported: secrets, e-mail addresses, URLs,
// paths and phone numbers are rewritten by a fixed list of rules, timestamps and the program's own
// ids are kept intact, and the result is capped by characters.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvex::bug_report {

inline constexpr std::size_t redacted_text_max_chars = 16000;

// Masks the timestamps, applies the rules in their order (the phone rule last, with the
// program's own ids masked too), puts what was masked back and caps the result at
// redacted_text_max_chars characters plus "...[TRUNCATED]". Invalid UTF-8 is read as U+FFFD first.
[[nodiscard]] std::string redact_text(std::string_view text);
[[nodiscard]] nlohmann::json redact_field_value(std::string_view name, nlohmann::json const& value);

} // namespace tarvex::bug_report
