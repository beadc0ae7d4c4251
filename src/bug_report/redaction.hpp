#pragma once
// Redaction applied before anything is logged or reported. Only the length cap is enforced
// here so far; the full rule set arrives with the bug-report work.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvex::bug_report {

inline constexpr std::size_t redacted_text_max_chars = 16000;

[[nodiscard]] std::string redact_text(std::string_view text);
[[nodiscard]] nlohmann::json redact_field_value(std::string_view name, nlohmann::json const& value);

} // namespace tarvex::bug_report
