#pragma once
// Structured model replies: the text at choices[0].message.content of a chat-completions answer,
// read as one record. Nothing is stripped, repaired or searched for: a reply in a code fence or
// with a sentence around it is refused, so a caller never acts on a guess.

#include "contracts/generative_ui/requests.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::llm {

// The composer's reply, or an `llmGateway` error: "JSON Output 响应缺少 choices[0].message.content"
// (no string there), "JSON Output 响应为空" (only white space) or "JSON Output 响应不是合法 JSON: "
// followed by the reader's description of the fault.
[[nodiscard]] Result<contracts::generative_ui::UiComposerOutputV1> read_json_output(nlohmann::json const& response);

} // namespace tarvex::llm
