#include "llm/chat_client/chat_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "llm/chat_client/anthropic.hpp"
#include "llm/chat_client/gemini.hpp"
#include "llm/chat_client/vertex.hpp"
#include "llm/chat_client/wire.hpp"

namespace tarvex::llm::chat_client {

namespace {

using json = nlohmann::json;

constexpr std::string_view openai_endpoint = "https://api.openai.com/v1/";

using wire::Exchange;
using wire::invalid_body;
using wire::parsed_or_text;

Result<Exchange> openai_exchange(ServiceTarget const& target, std::string_view path, std::optional<std::string> body)
{
    Exchange exchange;
    exchange.method = body ? "POST" : "GET";
    exchange.body = std::move(body);
    if (auto const* override_ = std::get_if<RequestOverride>(&target.auth)) {
        if (path != "chat/completions")
            return std::unexpected(AppError::other("model listing is not available for this service target"));
        exchange.url = override_->url;
        for (auto const& [name, value] : override_->headers)
            exchange.headers.push_back(name + ": " + value);
        return exchange;
    }
    exchange.url = target.endpoint.value_or(std::string(openai_endpoint)) + std::string(path);
    if (exchange.body)
        exchange.headers.push_back("Content-Type: application/json");
    if (auto const* key = std::get_if<ApiKeyAuth>(&target.auth))
        exchange.headers.push_back("Authorization: Bearer " + key->key);
    return exchange;
}

json openai_message(ChatMessage const& message)
{
    json out;
    switch (message.role) {
    case ChatRole::System: out = {{"role", "system"}, {"content", message.text}}; break;
    case ChatRole::User: out = {{"role", "user"}, {"content", message.text}}; break;
    case ChatRole::Tool:
        out = {{"role", "tool"}, {"tool_call_id", message.tool_call_id}, {"content", message.text}};
        break;
    case ChatRole::Assistant: {
        out = {{"role", "assistant"}};
        std::string text;
        auto calls = json::array();
        for (auto const& part : message.parts) {
            if (auto const* t = std::get_if<TextPart>(&part))
                text += t->text;
            else if (auto const* r = std::get_if<ReasoningPart>(&part))
                out["reasoning_content"] = r->text;
            else if (auto const* c = std::get_if<ToolCallPart>(&part))
                calls.push_back({{"id", c->call_id},
                                 {"type", "function"},
                                 {"function", {{"name", c->name}, {"arguments", c->arguments_json}}}});
        }
        out["content"] = text.empty() && !calls.empty() ? json(nullptr) : json(text);
        if (!calls.empty())
            out["tool_calls"] = std::move(calls);
        break;
    }
    }
    return out;
}

std::string openai_chat_body(std::string const& model, ChatRequest const& request)
{
    json body{{"model", model}, {"stream", false}};
    auto messages = json::array();
    for (auto const& message : request.messages)
        messages.push_back(openai_message(message));
    body["messages"] = std::move(messages);
    auto const& options = request.options;
    if (options.temperature)
        body["temperature"] = *options.temperature;
    if (options.max_tokens)
        body["max_tokens"] = *options.max_tokens;
    if (options.json_mode)
        body["response_format"] = {{"type", "json_object"}};
    if (!request.tools.empty()) {
        auto tools = json::array();
        for (auto const& tool : request.tools) {
            json function{{"name", tool.name}, {"strict", tool.strict}};
            if (tool.description)
                function["description"] = *tool.description;
            if (tool.parameters_json)
                function["parameters"] = parsed_or_text(*tool.parameters_json);
            tools.push_back({{"type", "function"}, {"function", std::move(function)}});
        }
        body["tools"] = std::move(tools);
    }
    if (options.tool_choice) {
        std::visit(
            [&](auto const& choice) {
                using C = std::decay_t<decltype(choice)>;
                if constexpr (std::is_same_v<C, ToolChoiceAuto>)
                    body["tool_choice"] = "auto";
                else if constexpr (std::is_same_v<C, ToolChoiceNone>)
                    body["tool_choice"] = "none";
                else if constexpr (std::is_same_v<C, ToolChoiceRequired>)
                    body["tool_choice"] = "required";
                else
                    body["tool_choice"] = {{"type", "function"}, {"function", {{"name", choice.name}}}};
            },
            *options.tool_choice);
    }
    if (options.reasoning_effort) {
        constexpr std::string_view names[] = {"low", "medium", "high", "max"};
        body["reasoning_effort"] = names[static_cast<int>(*options.reasoning_effort)];
    }
    return wire::compact(body);
}

ProviderUsage openai_usage(json const& usage)
{
    ProviderUsage out;
    out.prompt_tokens = wire::count_at(usage, "prompt_tokens");
    out.completion_tokens = wire::count_at(usage, "completion_tokens");
    out.total_tokens = wire::count_at(usage, "total_tokens");
    if (usage.is_object() && usage.contains("prompt_tokens_details")) {
        auto const& details = usage["prompt_tokens_details"];
        out.prompt_tokens_details =
            PromptTokenDetail{std::nullopt, std::nullopt, wire::count_at(details, "cached_tokens"),
                              wire::count_at(details, "audio_tokens")};
    }
    if (usage.is_object() && usage.contains("completion_tokens_details")) {
        auto const& details = usage["completion_tokens_details"];
        out.completion_tokens_details = CompletionTokenDetail{
            wire::count_at(details, "accepted_prediction_tokens"), wire::count_at(details, "rejected_prediction_tokens"),
            wire::count_at(details, "reasoning_tokens"), wire::count_at(details, "audio_tokens")};
    }
    return out;
}

Result<ChatResponse> openai_chat_response(std::string const& body, bool normalize,
                                          std::vector<std::string> const& secrets)
{
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object())
        return std::unexpected(invalid_body(body, secrets));
    auto const& choices = (*parsed)["choices"];
    if (!choices.is_array() || choices.empty() || !choices[0].is_object() || !choices[0].contains("message") ||
        !choices[0]["message"].is_object())
        return std::unexpected(invalid_body(body, secrets));
    auto const& message = choices[0]["message"];
    ChatResponse response;
    std::optional<std::string> reasoning;
    for (auto key : {"reasoning_content", "reasoning"})
        if (message.contains(key) && message[key].is_string()) {
            reasoning = message[key].get<std::string>();
            break;
        }
    std::string text = message.contains("content") && message["content"].is_string()
                           ? message["content"].get<std::string>()
                           : std::string();
    if (reasoning)
        response.parts.emplace_back(ReasoningPart{*reasoning});
    if (!text.empty())
        response.parts.emplace_back(TextPart{text});
    if (message.contains("tool_calls") && message["tool_calls"].is_array()) {
        for (auto const& call : message["tool_calls"]) {
            if (!call.is_object() || !call.contains("function") || !call["function"].is_object())
                continue;
            auto const& function = call["function"];
            ToolCallPart part;
            part.call_id = call.contains("id") && call["id"].is_string() ? call["id"].get<std::string>() : "";
            part.name = function.contains("name") && function["name"].is_string() ? function["name"].get<std::string>()
                                                                                  : "";
            if (function.contains("arguments") && function["arguments"].is_string())
                part.arguments_json = parsed_or_text(function["arguments"].get<std::string>()).dump();
            else if (function.contains("arguments"))
                part.arguments_json = function["arguments"].dump();
            else
                part.arguments_json = "{}";
            response.parts.emplace_back(std::move(part));
        }
    }
    response.stop_reason = wire::string_at(choices[0], "finish_reason");
    if (parsed->contains("usage"))
        response.usage = openai_usage((*parsed)["usage"]);
    if (normalize)
        wire::normalize_reasoning(response);
    return response;
}

} // namespace

bool ChatResponse::has_text() const
{
    for (auto const& part : parts)
        if (std::holds_alternative<TextPart>(part))
            return true;
    return false;
}

SplitReasoning split_think_tags(std::string_view text)
{
    auto open = text.find("<think>");
    if (open == std::string_view::npos)
        return {std::string(text), std::nullopt};
    auto close = text.find("</think>", open + 7);
    if (close == std::string_view::npos)
        return {std::string(text), std::nullopt};
    auto inner = trim_unicode_whitespace(text.substr(open + 7, close - open - 7));
    auto after = text.substr(close + 8);
    while (!after.empty() && (after.front() == ' ' || after.front() == '\n' || after.front() == '\t' ||
                              after.front() == '\r'))
        after.remove_prefix(1);
    return {std::string(text.substr(0, open)) + std::string(after), std::string(inner)};
}

asio::awaitable<Result<ChatResponse>> chat(Runtime& runtime, ServiceTarget target, ChatRequest request,
                                           ClientOptions options)
{
    switch (target.adapter) {
    case ChatAdapter::OpenAi: break;
    case ChatAdapter::Anthropic: co_return co_await anthropic::chat(runtime, std::move(target), std::move(request), options);
    case ChatAdapter::Gemini: co_return co_await gemini::chat(runtime, std::move(target), std::move(request), options);
    case ChatAdapter::Vertex: co_return co_await vertex::chat(runtime, std::move(target), std::move(request), options);
    default: co_return std::unexpected(wire::adapter_unavailable(target.adapter));
    }
    auto secrets = wire::secrets_of(target.auth);
    auto exchange = openai_exchange(target, "chat/completions", openai_chat_body(target.model, request));
    if (!exchange)
        co_return std::unexpected(std::move(exchange).error());
    auto answered = co_await wire::perform(runtime, std::move(*exchange), options, secrets);
    auto body = CO_TRY(answered);
    co_return openai_chat_response(body, request.options.normalize_reasoning, secrets);
}

asio::awaitable<Result<std::vector<std::string>>> list_models(Runtime& runtime, ServiceTarget target,
                                                             ClientOptions options)
{
    switch (target.adapter) {
    case ChatAdapter::OpenAi: break;
    case ChatAdapter::Anthropic: co_return co_await anthropic::list_models(runtime, std::move(target), options);
    case ChatAdapter::Gemini: co_return co_await gemini::list_models(runtime, std::move(target), options);
    case ChatAdapter::Vertex: co_return co_await vertex::list_models(runtime, std::move(target), options);
    default: co_return std::unexpected(wire::adapter_unavailable(target.adapter));
    }
    auto secrets = wire::secrets_of(target.auth);
    auto exchange = openai_exchange(target, "models", std::nullopt);
    if (!exchange)
        co_return std::unexpected(std::move(exchange).error());
    auto answered = co_await wire::perform(runtime, std::move(*exchange), options, secrets);
    auto body = CO_TRY(answered);
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object() || !parsed->contains("data") || !(*parsed)["data"].is_array())
        co_return std::unexpected(invalid_body(body, secrets));
    std::vector<std::string> names;
    for (auto const& model : (*parsed)["data"])
        if (model.is_object() && model.contains("id") && model["id"].is_string())
            names.push_back(model["id"].get<std::string>());
    co_return names;
}

} // namespace tarvex::llm::chat_client
