#include "ai_assistant/fallback.hpp"

#include "bug_report/payload_redactor.hpp"
#include "core/ids.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "llm/llm_client.hpp"

namespace tarvex::ai_assistant {

namespace {

using json = nlohmann::json;
constexpr std::string_view fallback_target = "tarvex::ai_assistant::fallback";

std::string pretty(json const& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

} // namespace

AiNodeAssistant::AiNodeAssistant(std::shared_ptr<llm::LlmClient> client,
                                 std::shared_ptr<bug_report::PayloadRedactor const> redactor)
    : client_(std::move(client)), redactor_(std::move(redactor))
{
}

std::string fill_fallback_prompt(std::string const& prompt_template, json const& input,
                                 std::optional<json> const& context)
{
    auto prompt = replace_every(prompt_template, "{{input}}", pretty(input));
    if (context)
        prompt = replace_every(prompt, "{{context}}", pretty(*context));
    return prompt;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> AiNodeAssistant::run_fallback_processing(FallbackRequest request) const
{
    auto const start = std::chrono::steady_clock::now();
    log::info(fallback_target, "兜底处理：规则未命中，调用 LLM", {{"node_id", request.node_id}});
    // The node input goes to the model the user chose as it is: the policy has no rules.
    auto redacted = redactor_->redact_payload(request.input, {"passthrough", {}});

    llm::LlmChatRequest chat;
    chat.messages.push_back({"system", std::string(fallback_system_prompt) + pretty(request.output_schema), {}, {}, {}});
    chat.messages.push_back({"user", fill_fallback_prompt(request.prompt_template, redacted.value, request.context), {}, {}, {}});
    chat.temperature = 0.1f;
    chat.max_tokens = 2048;
    chat.response_format = json{{"type", "json_object"}};
    auto answered = co_await client_->chat_request(std::move(chat));
    auto reply = CO_TRY(std::move(answered));

    json const* content = nullptr;
    if (reply.is_object())
        if (auto choices = reply.find("choices"); choices != reply.end() && choices->is_array() && !choices->empty())
            if (auto const& first = (*choices)[0]; first.is_object())
                if (auto message = first.find("message"); message != first.end() && message->is_object())
                    if (auto found = message->find("content"); found != message->end() && found->is_string())
                        content = &*found;
    if (!content)
        co_return std::unexpected(AppError::llm_gateway("兜底处理：LLM 响应缺少 content"));
    auto parsed = parse_json_text(content->get<std::string>());
    if (!parsed)
        co_return std::unexpected(AppError::llm_gateway("兜底处理：LLM 输出 JSON 解析失败: " + parsed.error().message));
    auto payload = redactor_->restore_payload(std::move(*parsed), redacted.mapping);

    auto const processing_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    nlohmann::ordered_json item;
    item["id"] = new_uuid_v4();
    item["title"] = "AI 兜底处理结果";
    item["detail"] = json{{"source", "llm_fallback"}, {"node_id", request.node_id}, {"confidence", "需要用户确认"}};
    item["severity"] = "Warning";
    nlohmann::ordered_json metadata;
    metadata["source_node"] = request.node_id;
    metadata["timestamp"] = format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    metadata["processing_time_ms"] = processing_ms;
    metadata["llm_calls_count"] = 1;
    metadata["rule_hit_rate"] = 0.0;
    metadata["status"] = "Partial";
    nlohmann::ordered_json result;
    result["schema_id"] = request.node_id + ".fallback";
    result["payload"] = std::move(payload);
    result["review_items"] = nlohmann::ordered_json::array({std::move(item)});
    result["warnings"] = nlohmann::ordered_json::array();
    result["metadata"] = std::move(metadata);
    log::info(fallback_target, "兜底处理完成，等待用户确认",
              {{"node_id", request.node_id}, {"processing_time_ms", processing_ms}});
    co_return result;
}

} // namespace tarvex::ai_assistant

namespace tarvex {

TextResult<ai_assistant::FallbackRequest> JsonRead<ai_assistant::FallbackRequest>::read(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct FallbackRequest"));
    auto any = [](json const& member, auto const&, auto const&) -> TextResult<json> { return member; };
    auto text = [](json const& member, auto const&, auto const&) { return JsonRead<std::string>::read(member); };
    JsonRecordReader reader(value, {.record = "FallbackRequest"});
    ai_assistant::FallbackRequest request;
    request.node_id = reader.required<std::string>("node_id", text);
    request.input = reader.required<json>("input", any);
    request.prompt_template = reader.required<std::string>("prompt_template", text);
    request.output_schema = reader.required<json>("output_schema", any);
    request.context = reader.optional<json>("context", any);
    return reader.finish(std::move(request));
}

} // namespace tarvex
