#include "llm/chat_client/cohere.hpp"
#include "llm/chat_client/wire_family.hpp"

#include "core/json_read.hpp"
#include "llm/chat_client/reply_json.hpp"

namespace tarvex::llm::chat_client {

namespace {

using json = nlohmann::json;

json cohere_message(ChatMessage const& message)
{
    switch (message.role) {
    case ChatRole::System: return {{"role", "system"}, {"content", message.text}};
    case ChatRole::User: return {{"role", "user"}, {"content", message.text}};
    case ChatRole::Tool:
        return {{"role", "tool"}, {"tool_call_id", message.tool_call_id}, {"content", message.text}};
    case ChatRole::Assistant: break;
    }
    json out{{"role", "assistant"}};
    std::string text;
    auto calls = json::array();
    // Reasoning is not sent back: v2 chat takes no thinking in an assistant turn's content.
    for (auto const& part : message.parts) {
        if (auto const* t = std::get_if<TextPart>(&part))
            text += t->text;
        else if (auto const* c = std::get_if<ToolCallPart>(&part))
            calls.push_back({{"id", c->call_id},
                             {"type", "function"},
                             {"function", {{"name", c->name}, {"arguments", c->arguments_json}}}});
    }
    if (calls.empty()) {
        out["content"] = text;
    } else {
        // With tool calls, the turn's text is the plan that led to them.
        if (!text.empty())
            out["tool_plan"] = text;
        out["tool_calls"] = std::move(calls);
    }
    return out;
}

std::string arguments_text(json const& function)
{
    auto const& arguments = member(function, "arguments");
    if (arguments.is_null())
        return "{}";
    if (arguments.is_string())
        return compact(parsed_or_text(arguments.get<std::string>()));
    return compact(arguments);
}

std::optional<ProviderUsage> cohere_usage(json const& usage)
{
    if (!usage.is_object())
        return std::nullopt;
    // "tokens" counts what the model saw; "billed_units" what was charged: prefer the first.
    auto const& tokens = member(usage, "tokens").is_object() ? usage["tokens"] : member(usage, "billed_units");
    ProviderUsage out;
    out.prompt_tokens = count_at(tokens, "input_tokens");
    out.completion_tokens = count_at(tokens, "output_tokens");
    if (out.prompt_tokens && out.completion_tokens)
        out.total_tokens = *out.prompt_tokens + *out.completion_tokens;
    // Prompt tokens served from Cohere's cache, part of the input tokens.
    if (auto cached = count_at(usage, "cached_tokens"))
        out.prompt_tokens_details = PromptTokenDetail{std::nullopt, std::nullopt, cached, std::nullopt};
    return out;
}

std::optional<std::string> finish_reason_of(json const& object)
{
    auto reason = text_member(object, "finish_reason");
    return reason.empty() ? std::nullopt : std::optional<std::string>(std::move(reason));
}

class CohereStreamDecoder final : public SseDecoder {
public:
    explicit CohereStreamDecoder(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}

    void event(http::SseEvent const& event, std::vector<StreamEvent>& out) override
    {
        auto parsed = parse_json(event.data);
        if (!parsed || !parsed->is_object())
            return;
        auto const& payload = *parsed;
        auto type = text_member(payload, "type");
        if (type.empty())
            type = event.type;
        auto const& message = member(member(payload, "delta"), "message");
        if (type == "content-delta") {
            auto const& content = member(message, "content");
            if (auto thinking = text_member(content, "thinking"); !thinking.empty())
                out.emplace_back(StreamReasoning{std::move(thinking)});
            if (auto text = text_member(content, "text"); !text.empty())
                out.emplace_back(StreamText{std::move(text)});
        } else if (type == "tool-call-start") {
            auto const& call = member(message, "tool_calls");
            auto const& function = member(call, "function");
            pending_ = PendingCall{text_member(call, "id"), text_member(function, "name"),
                                   text_member(function, "arguments")};
        } else if (type == "tool-call-delta") {
            if (pending_)
                pending_->arguments += text_member(member(member(message, "tool_calls"), "function"), "arguments");
        } else if (type == "tool-call-end") {
            flush_call(out);
        } else if (type == "message-end") {
            flush_call(out);
            auto const& delta = member(payload, "delta");
            if (auto const& error = member(delta, "error"); error.is_string()) {
                auto text = "stream error: " + masked(error.get<std::string>(), secrets_);
                out.emplace_back(StreamError{AppError::other(std::move(text))});
                return;
            }
            out.emplace_back(StreamEnd{cohere_usage(member(delta, "usage")), finish_reason_of(delta)});
        }
    }

private:
    struct PendingCall {
        std::string id;
        std::string name;
        std::string arguments;
    };

    void flush_call(std::vector<StreamEvent>& out)
    {
        if (!pending_)
            return;
        auto arguments = pending_->arguments.empty() ? json::object() : parsed_or_text(pending_->arguments);
        out.emplace_back(
            StreamToolCall{ToolCallPart{std::move(pending_->id), std::move(pending_->name), compact(arguments)}});
        pending_.reset();
    }

    std::vector<std::string> secrets_;
    std::optional<PendingCall> pending_;
};

// Streamed exchanges ask for events in place of JSON (open_sse_chat adds that).
Exchange cohere_exchange(ServiceTarget const& target, std::string_view path, std::optional<std::string> body)
{
    Exchange exchange;
    exchange.method = body ? "POST" : "GET";
    exchange.url = target.endpoint.value_or(std::string(cohere_endpoint)) + std::string(path);
    exchange.body = std::move(body);
    if (exchange.body)
        exchange.headers.push_back("Content-Type: application/json");
    if (auto const* key = std::get_if<ApiKeyAuth>(&target.auth))
        exchange.headers.push_back("Authorization: Bearer " + key->key);
    return exchange;
}

Exchange cohere_chat_exchange(ServiceTarget const& target, ChatRequest const& request, Answer answer)
{
    return cohere_exchange(target, "v2/chat", cohere_chat_body(target.model, request, answer == Answer::Streamed));
}

class CohereFamily final : public WireFamily {
public:
    CohereFamily() : WireFamily({&cohere_chat_exchange, &cohere_chat_response, &make_cohere_stream_decoder, nullptr}) {}

    asio::awaitable<Result<std::vector<std::string>>> list_models(Runtime& runtime, ServiceTarget const& target,
                                                                 ClientOptions const& options) const override
    {
        auto secrets = secrets_of(target.auth);
        auto exchange = cohere_exchange(target, "v1/models?endpoint=chat&page_size=1000", std::nullopt);
        auto answered = co_await perform(runtime, std::move(exchange), options, secrets);
        auto body = CO_TRY(answered);
        co_return listed_names(body, "models", "name", secrets);
    }
};

} // namespace

Family const& cohere_family()
{
    static CohereFamily const family;
    return family;
}

std::string cohere_chat_body(std::string const& model, ChatRequest const& request, bool stream)
{
    json body{{"model", model}, {"stream", stream}};
    auto messages = json::array();
    for (auto const& message : request.messages)
        messages.push_back(cohere_message(message));
    body["messages"] = std::move(messages);
    auto const& options = request.options;
    if (options.temperature)
        body["temperature"] = *options.temperature;
    if (options.max_tokens)
        body["max_tokens"] = *options.max_tokens;
    if (options.json_mode)
        body["response_format"] = {{"type", "json_object"}};
    // v2 chat knows "REQUIRED" and "NONE"; automatic is its default. One function by name is
    // "REQUIRED" with that function as the only tool.
    std::optional<std::string> only;
    if (options.tool_choice) {
        if (std::holds_alternative<ToolChoiceRequired>(*options.tool_choice))
            body["tool_choice"] = "REQUIRED";
        else if (std::holds_alternative<ToolChoiceNone>(*options.tool_choice))
            body["tool_choice"] = "NONE";
        else if (auto const* function = std::get_if<ToolChoiceFunction>(&*options.tool_choice)) {
            body["tool_choice"] = "REQUIRED";
            only = function->name;
        }
    }
    auto tools = json::array();
    for (auto const& tool : request.tools) {
        if (only && tool.name != *only)
            continue;
        tools.push_back(function_tool(tool));
    }
    if (!tools.empty())
        body["tools"] = std::move(tools);
    return compact(body);
}

Result<ChatResponse> cohere_chat_response(std::string const& body, bool normalize,
                                          std::vector<std::string> const& secrets)
{
    auto parsed = parse_json(body);
    if (!parsed || !member(*parsed, "message").is_object())
        return std::unexpected(invalid_body(body, secrets));
    auto const& message = (*parsed)["message"];
    ChatResponse response;
    if (auto const& content = member(message, "content"); content.is_array()) {
        for (auto const& item : content) {
            auto type = text_member(item, "type");
            if (type == "text")
                response.parts.emplace_back(TextPart{text_member(item, "text")});
            else if (type == "thinking")
                response.parts.emplace_back(ReasoningPart{text_member(item, "thinking")});
        }
    } else if (content.is_string() && !content.get<std::string>().empty()) {
        response.parts.emplace_back(TextPart{content.get<std::string>()});
    }
    if (auto const& calls = member(message, "tool_calls"); calls.is_array())
        for (auto const& call : calls)
            response.parts.emplace_back(
                ToolCallPart{text_member(call, "id"), text_member(member(call, "function"), "name"),
                             arguments_text(member(call, "function"))});
    if (normalize)
        normalize_reasoning(response);
    response.usage = cohere_usage(member(*parsed, "usage"));
    response.stop_reason = finish_reason_of(*parsed);
    return response;
}

std::unique_ptr<SseDecoder> make_cohere_stream_decoder(std::vector<std::string> secrets)
{
    return std::make_unique<CohereStreamDecoder>(std::move(secrets));
}

} // namespace tarvex::llm::chat_client
