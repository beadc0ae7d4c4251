#include "llm/chat_client/chat_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http_async.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tarvex::llm::chat_client {

namespace {

using json = nlohmann::json;

constexpr std::string_view openai_endpoint = "https://api.openai.com/v1/";
// How much of a provider's error body goes into an error text when it carries no message.
constexpr std::size_t error_body_excerpt = 300;

std::string_view adapter_name(ChatAdapter adapter)
{
    switch (adapter) {
    case ChatAdapter::OpenAi: return "openai";
    case ChatAdapter::Gemini: return "gemini";
    case ChatAdapter::Anthropic: return "anthropic";
    case ChatAdapter::Fireworks: return "fireworks";
    case ChatAdapter::Together: return "together";
    case ChatAdapter::Groq: return "groq";
    case ChatAdapter::Xai: return "xai";
    case ChatAdapter::DeepSeek: return "deepseek";
    case ChatAdapter::Cohere: return "cohere";
    case ChatAdapter::Ollama: return "ollama";
    case ChatAdapter::Vertex: return "vertex";
    case ChatAdapter::BedrockApiKey: return "bedrock_api";
    case ChatAdapter::BedrockSigV4: return "bedrock_sigv4";
    case ChatAdapter::OpenRouter: return "open_router";
    }
    return "unknown";
}

// Every credential text of the target, to be masked wherever a provider echoes it.
std::vector<std::string> secrets_of(Authentication const& auth)
{
    std::vector<std::string> secrets;
    if (auto const* key = std::get_if<ApiKeyAuth>(&auth))
        secrets.push_back(key->key);
    if (auto const* override_ = std::get_if<RequestOverride>(&auth))
        for (auto const& [name, value] : override_->headers)
            secrets.push_back(value);
    if (auto const* aws = std::get_if<AwsCredentials>(&auth)) {
        for (auto const* value : {&aws->access_key_id, &aws->secret_access_key, &aws->session_token})
            if (*value)
                secrets.push_back(**value);
    }
    if (auto const* google = std::get_if<GoogleCredentials>(&auth); google && google->api_key)
        secrets.push_back(*google->api_key);
    return secrets;
}

std::string masked(std::string text, std::vector<std::string> const& secrets)
{
    for (auto const& secret : secrets) {
        // Short values ("application/json", "1") are no credentials and would garble the text.
        if (secret.size() < 8)
            continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

struct Exchange {
    std::string url;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    std::string method;
};

Result<Exchange> openai_exchange(ServiceTarget const& target, std::string_view path, std::optional<std::string> body)
{
    if (target.adapter != ChatAdapter::OpenAi)
        return std::unexpected(
            AppError::other(fmt::format("chat adapter not available: {}", adapter_name(target.adapter))));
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

// The provider's own message of an error body: {"error": {"message"}}, {"error": "..."},
// {"message"}, else the start of the body.
std::string provider_message(std::string const& body)
{
    if (auto parsed = parse_json(body)) {
        auto const& error = parsed->is_object() && parsed->contains("error") ? (*parsed)["error"] : *parsed;
        if (error.is_string())
            return error.get<std::string>();
        if (error.is_object() && error.contains("message") && error["message"].is_string())
            return error["message"].get<std::string>();
    }
    auto excerpt = utf8_lossy(std::string_view(body).substr(0, error_body_excerpt));
    return std::string(trim_unicode_whitespace(excerpt));
}

AppError transport_error(AppError const& error)
{
    if (error.kind() == AppErrorKind::Timeout)
        return AppError::timeout("request timeout: " + error.message());
    return AppError::other("HTTP request failed: " + format_app_error(error));
}

asio::awaitable<Result<std::string>> perform(Runtime& runtime, Exchange exchange, ClientOptions options,
                                             std::vector<std::string> secrets)
{
    http::StreamRequest request;
    request.method = exchange.method;
    request.url = std::move(exchange.url);
    request.headers = std::move(exchange.headers);
    request.body = std::move(exchange.body);
    request.connect_timeout = options.connect_timeout;
    request.idle_timeout = std::chrono::milliseconds{0};
    request.total_timeout = options.total_timeout;
    request.max_body_bytes = options.max_body_bytes;
    auto opened = co_await http::open(runtime, std::move(request));
    if (!opened)
        co_return std::unexpected(transport_error(opened.error()));
    auto stream = std::move(*opened);
    std::string body;
    while (true) {
        auto piece = co_await stream.next();
        if (!piece)
            co_return std::unexpected(transport_error(piece.error()));
        if (!*piece)
            break;
        body += **piece;
    }
    if (stream.status() >= 400 || stream.status() < 200) {
        auto message = masked(provider_message(body), secrets);
        co_return std::unexpected(AppError::other(fmt::format("HTTP {}: {}", stream.status(), message)));
    }
    co_return body;
}

AppError invalid_body(std::string const& body, std::vector<std::string> const& secrets)
{
    auto excerpt = utf8_lossy(std::string_view(body).substr(0, error_body_excerpt));
    return AppError::other("invalid response body: " + masked(std::move(excerpt), secrets));
}

json parsed_or_text(std::string const& text)
{
    if (auto parsed = parse_json(text))
        return *parsed;
    return json(text);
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
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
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
    if (normalize && !reasoning) {
        auto split = split_think_tags(text);
        text = std::move(split.answer);
        reasoning = std::move(split.reasoning);
    }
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
    auto secrets = secrets_of(target.auth);
    auto exchange = openai_exchange(target, "chat/completions", openai_chat_body(target.model, request));
    if (!exchange)
        co_return std::unexpected(std::move(exchange).error());
    auto answered = co_await perform(runtime, std::move(*exchange), options, secrets);
    auto body = CO_TRY(answered);
    co_return openai_chat_response(body, request.options.normalize_reasoning, secrets);
}

asio::awaitable<Result<std::vector<std::string>>> list_models(Runtime& runtime, ServiceTarget target,
                                                             ClientOptions options)
{
    auto secrets = secrets_of(target.auth);
    auto exchange = openai_exchange(target, "models", std::nullopt);
    if (!exchange)
        co_return std::unexpected(std::move(exchange).error());
    auto answered = co_await perform(runtime, std::move(*exchange), options, secrets);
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
