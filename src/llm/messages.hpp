#pragma once
// Requests in the chat-completions vocabulary: the JSON form of a message, the managed gateway's
// request bodies, and the conversions to and from the chat client's records for BYOK routes.

#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/chat_client/chat_client.hpp"
#include "llm/llm_client.hpp"

namespace tarvex::llm {

// The model the managed gateway is always asked for.
inline constexpr std::string_view managed_model = "deepseek-v4-flash";

[[nodiscard]] nlohmann::json serialize_llm_message(LlmMessage const& message);
// The body of a managed chat request; a stream's has "stream": true and no response format.
[[nodiscard]] nlohmann::json managed_chat_body(LlmChatRequest const& request);
[[nodiscard]] nlohmann::json managed_stream_body(LlmStreamRequest const& request);

// invalidInput errors with the documented texts; nothing is sent after one.
[[nodiscard]] Result<chat_client::ChatMessage> convert_llm_message(LlmMessage const& message);
[[nodiscard]] Result<chat_client::ToolCallPart> convert_tool_call(nlohmann::json const& call);
[[nodiscard]] Result<chat_client::ChatTool> convert_tool_definition(nlohmann::json const& tool, bool strict_tools);
// {"index", "id", "type": "function", "function": {"name", "arguments" as compact JSON text}}.
[[nodiscard]] nlohmann::json tool_call_to_json(chat_client::ToolCallPart const& call, std::size_t index);

struct ByokOptionsInput {
    float temperature = 0;
    std::uint32_t max_tokens = 0;
    std::optional<nlohmann::json> response_format;
    std::optional<nlohmann::json> tool_choice;
    std::optional<LlmReasoningEffort> effort; // the effective one
};
[[nodiscard]] chat_client::ChatOptions build_byok_chat_options(ByokOptionsInput const& input);
// The request's effort, else the effort inside its thinking.
[[nodiscard]] std::optional<LlmReasoningEffort> effective_effort(std::optional<LlmReasoningEffort> effort,
                                                                 std::optional<LlmThinking> const& thinking);
// Messages then tools, each in order; the first error wins.
[[nodiscard]] Result<chat_client::ChatRequest> build_byok_chat_request(std::vector<LlmMessage> const& messages,
                                                                       std::optional<std::vector<nlohmann::json>> const& tools,
                                                                       bool strict_tools, chat_client::ChatOptions options);

} // namespace tarvex::llm
