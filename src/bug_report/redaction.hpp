#pragma once
// Redaction applied before anything is logged or reported: secrets, e-mail addresses, URLs,
// paths and phone numbers are rewritten by a fixed list of rules, timestamps and the program's own
// ids are kept intact, and the result is capped by characters.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tarvex::bug_report {

inline constexpr std::size_t redacted_text_max_chars = 16000;
inline constexpr std::string_view redacted_user_data = "[REDACTED_USER_DATA]";

// Masks the timestamps, applies the rules in their order (the phone rule last, with the
// program's own ids masked too), puts what was masked back and caps the result at
// redacted_text_max_chars characters plus "...[TRUNCATED]". Invalid UTF-8 is read as U+FFFD first.
[[nodiscard]] std::string redact_text(std::string_view text);
// Compiles the patterns of timestamps and phone numbers on a thread of their own, once, so that
// the first text with a digit finds them ready; redact_text compiles them itself when called
// first.
void prepare_redaction();
// Whether values under this field or member name are user data: the name's ASCII letters and
// digits, lower-cased, against fixed lists of names and endings.
[[nodiscard]] bool is_sensitive_user_data_key(std::string_view key);
// "[REDACTED_USER_DATA]" under a user-data name, whatever the value; else a text redacted and any
// other value unchanged (arrays and objects are not descended into).
[[nodiscard]] nlohmann::json redact_field_value(std::string_view name, nlohmann::json const& value);
[[nodiscard]] std::string redact_field_text(std::string_view name, std::string_view text);

} // namespace tarvex::bug_report
