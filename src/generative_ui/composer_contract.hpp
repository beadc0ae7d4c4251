#pragma once
// What crosses the boundary to the composer's model: the fixed system prompt, the user message
// laid out from the redacted task summary and the host action catalog, and the redaction that
// every text bound for the model, the artifact store or the log passes first. All pure.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::generative_ui {

// 1034 ASCII bytes: a line feed, then thirteen lines each ending in one.
extern std::string_view const COMPOSER_SYSTEM_PROMPT;

// The eight rules in order, each on the output of the one before; never fails. The patterns
// are compiled once; a rule whose pattern failed to compile leaves the text as it is.
[[nodiscard]] std::string redact_composer_text(std::string_view text);

// "Completed task summary (already redacted by host):\n" + the redacted summary + "\n\nHost action
// catalog:\n" + the catalog as compact JSON (keys sorted, non-ASCII as UTF-8).
[[nodiscard]] Result<std::string> build_composer_user_message(std::string_view task_summary,
                                                              std::vector<nlohmann::json> const& catalog);

} // namespace tarvex::generative_ui
