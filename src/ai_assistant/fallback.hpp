#pragma once
// The AI node assistant: when a processing node's rules give no result, a language model turns
// the node's input into a JSON object after the node's output schema. The answer always waits for
// the user's confirmation (status "Partial" with one review item).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"

namespace tarvex::llm {
class LlmClient;
}
namespace tarvex::bug_report {
class PayloadRedactor;
}

namespace tarvex::ai_assistant {

struct FallbackRequest {
    std::string node_id;
    nlohmann::json input;
    std::string prompt_template; // with "{{input}}" and "{{context}}"
    nlohmann::json output_schema;
    std::optional<nlohmann::json> context; // null means none
};

// The system prompt that precedes the node's output schema.
inline constexpr std::string_view fallback_system_prompt =
    "你是一个专业的数据处理助手。根据输入数据和上下文，生成符合指定 schema 的处理结果。\n输出必须是 JSON，符合以下 schema：\n";

// The assistant of the managed state: the shared LLM client and a redactor.
class AiNodeAssistant {
public:
    AiNodeAssistant(std::shared_ptr<llm::LlmClient> client, std::shared_ptr<bug_report::PayloadRedactor const> redactor);
    // The result record ("schema_id", "payload", "review_items", "warnings", "metadata").
    [[nodiscard]] boost::asio::awaitable<Result<nlohmann::ordered_json>> run_fallback_processing(FallbackRequest request) const;

private:
    std::shared_ptr<llm::LlmClient> client_;
    std::shared_ptr<bug_report::PayloadRedactor const> redactor_;
};

// The user prompt: every "{{input}}" filled, then every "{{context}}" when a context is given.
[[nodiscard]] std::string fill_fallback_prompt(std::string const& prompt_template, nlohmann::json const& input,
                                               std::optional<nlohmann::json> const& context);

} // namespace tarvex::ai_assistant

namespace tarvex {
// A reader in core's JsonRead form: the failure is the text that the argument's error quotes.
template <>
struct JsonRead<ai_assistant::FallbackRequest> {
    static TextResult<ai_assistant::FallbackRequest> read(json const& value);
};
} // namespace tarvex
