#include "llm/chat_client/anthropic.hpp"

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "llm/chat_client/wire.hpp"

namespace tarvex::llm::chat_client::anthropic {

namespace {

using json = nlohmann::json;

constexpr std::string_view default_endpoint = "https://api.anthropic.com/v1/";
constexpr std::string_view api_version = "2023-06-01";
constexpr std::string_view vertex_version = "vertex-2023-10-16";
// The Messages API requires a bound on the answer; this one applies when the caller sets none.
constexpr std::uint32_t default_max_tokens = 4096;
// Thinking budgets per effort. The API wants at least 1024 and less than max_tokens.
constexpr std::uint32_t thinking_budgets[] = {1024, 4096, 16384, 32000};
// Pages of the model listing followed at most; the listing is small, this stops a loop.
constexpr int max_model_pages = 50;

json block_of(ChatPart const& part)
{
    if (auto const* text = std::get_if<TextPart>(&part))
        return {{"type", "text"}, {"text", text->text}};
    auto const& call = std::get<ToolCallPart>(part);
    auto input = wire::parsed_or_text(call.arguments_json);
    // tool_use input must be an object; anything else is wrapped rather than refused.
    if (!input.is_object())
        input = json{{"value", std::move(input)}};
    return {{"type", "tool_use"}, {"id", call.call_id}, {"name", call.name}, {"input", std::move(input)}};
}

// Appends content to the conversation, joining it to the last turn when the role is the same:
// the API wants user and assistant turns to alternate, and consecutive tool results form one
// user turn.
void add_turn(json& messages, std::string_view role, json content)
{
    if (!messages.empty() && messages.back()["role"] == role) {
        for (auto& block : content)
            messages.back()["content"].push_back(std::move(block));
        return;
    }
    messages.push_back({{"role", role}, {"content", std::move(content)}});
}

json tool_choice_of(ToolChoice const& choice)
{
    return std::visit(
        [](auto const& c) -> json {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ToolChoiceAuto>)
                return {{"type", "auto"}};
            else if constexpr (std::is_same_v<C, ToolChoiceNone>)
                return {{"type", "none"}};
            else if constexpr (std::is_same_v<C, ToolChoiceRequired>)
                return {{"type", "any"}};
            else
                return {{"type", "tool"}, {"name", c.name}};
        },
        choice);
}

ProviderUsage usage_of(json const& usage)
{
    // input_tokens leaves out what was read from or written to the prompt cache; the prompt in
    // the shared vocabulary counts all of it.
    ProviderUsage out;
    auto input = wire::count_at(usage, "input_tokens");
    auto created = wire::count_at(usage, "cache_creation_input_tokens");
    auto read = wire::count_at(usage, "cache_read_input_tokens");
    out.completion_tokens = wire::count_at(usage, "output_tokens");
    if (input) {
        auto prompt = static_cast<std::int64_t>(*input) + created.value_or(0) + read.value_or(0);
        if (prompt <= std::numeric_limits<std::int32_t>::max())
            out.prompt_tokens = static_cast<std::int32_t>(prompt);
    }
    if (created || read) {
        PromptTokenDetail details;
        details.cache_creation_tokens = created;
        details.cached_tokens = read;
        if (usage.contains("cache_creation") && usage["cache_creation"].is_object()) {
            auto const& creation = usage["cache_creation"];
            details.cache_creation_details = CacheCreationDetail{
                wire::count_at(creation, "ephemeral_5m_input_tokens"), wire::count_at(creation, "ephemeral_1h_input_tokens")};
        }
        out.prompt_tokens_details = details;
    }
    if (out.prompt_tokens && out.completion_tokens)
        out.total_tokens = static_cast<std::int32_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(*out.prompt_tokens) + *out.completion_tokens,
                                   std::numeric_limits<std::int32_t>::max()));
    return out;
}

wire::Exchange exchange_of(ServiceTarget const& target, std::string path, std::optional<std::string> body)
{
    wire::Exchange exchange;
    exchange.method = body ? "POST" : "GET";
    exchange.url = target.endpoint.value_or(std::string(default_endpoint)) + path;
    exchange.headers.push_back("anthropic-version: " + std::string(api_version));
    if (body)
        exchange.headers.push_back("Content-Type: application/json");
    if (auto const* key = std::get_if<ApiKeyAuth>(&target.auth))
        exchange.headers.push_back("x-api-key: " + key->key);
    exchange.body = std::move(body);
    return exchange;
}

} // namespace

std::string chat_body(std::string_view model, ChatRequest const& request, Dialect dialect, Delivery delivery)
{
    json body = json::object();
    if (dialect == Dialect::Anthropic)
        body["model"] = model;
    else
        body["anthropic_version"] = vertex_version;
    auto const& options = request.options;
    auto max_tokens = options.max_tokens.value_or(default_max_tokens);
    if (options.reasoning_effort) {
        auto budget = thinking_budgets[static_cast<int>(*options.reasoning_effort)];
        // Thinking counts against max_tokens; room for the answer is kept beyond the budget.
        max_tokens = std::max(max_tokens, budget + default_max_tokens);
        body["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
    } else if (options.temperature) {
        // With thinking on the API accepts no temperature but its own.
        body["temperature"] = *options.temperature;
    }
    body["max_tokens"] = max_tokens;

    std::string system;
    auto messages = json::array();
    for (auto const& message : request.messages) {
        switch (message.role) {
        case ChatRole::System:
            system += system.empty() ? message.text : "\n\n" + message.text;
            break;
        case ChatRole::User:
            add_turn(messages, "user", json::array({{{"type", "text"}, {"text", message.text}}}));
            break;
        case ChatRole::Tool:
            add_turn(messages, "user",
                     json::array({{{"type", "tool_result"}, {"tool_use_id", message.tool_call_id},
                                   {"content", message.text}}}));
            break;
        case ChatRole::Assistant: {
            // Earlier thinking goes back only with the signature the API issued for it, which a
            // conversation kept as text no longer has; the API accepts turns without it.
            auto content = json::array();
            for (auto const& part : message.parts)
                if (!std::holds_alternative<ReasoningPart>(part))
                    content.push_back(block_of(part));
            if (!content.empty())
                add_turn(messages, "assistant", std::move(content));
            break;
        }
        }
    }
    if (!system.empty())
        body["system"] = system;
    body["messages"] = std::move(messages);
    if (!request.tools.empty()) {
        auto tools = json::array();
        for (auto const& tool : request.tools) {
            json entry{{"name", tool.name}};
            if (tool.description)
                entry["description"] = *tool.description;
            entry["input_schema"] = tool.parameters_json ? wire::parsed_or_text(*tool.parameters_json)
                                                         : json{{"type", "object"}};
            tools.push_back(std::move(entry));
        }
        body["tools"] = std::move(tools);
    }
    if (options.tool_choice)
        body["tool_choice"] = tool_choice_of(*options.tool_choice);
    if (delivery == Delivery::Streamed)
        body["stream"] = true;
    return wire::compact(body);
}

Result<ChatResponse> chat_response(std::string const& body, bool normalize, std::vector<std::string> const& secrets)
{
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object() || !parsed->contains("content") || !(*parsed)["content"].is_array())
        return std::unexpected(wire::invalid_body(body, secrets));
    ChatResponse response;
    for (auto const& block : (*parsed)["content"]) {
        auto type = wire::string_at(block, "type");
        if (type == "text") {
            response.parts.emplace_back(TextPart{wire::string_at(block, "text").value_or("")});
        } else if (type == "thinking") {
            response.parts.emplace_back(ReasoningPart{wire::string_at(block, "thinking").value_or("")});
        } else if (type == "tool_use") {
            ToolCallPart call;
            call.call_id = wire::string_at(block, "id").value_or("");
            call.name = wire::string_at(block, "name").value_or("");
            call.arguments_json = block.contains("input") ? wire::compact(block["input"]) : "{}";
            response.parts.emplace_back(std::move(call));
        }
        // Redacted thinking carries no readable text, and newer block types are not ours to read.
    }
    response.stop_reason = wire::string_at(*parsed, "stop_reason");
    if (parsed->contains("usage"))
        response.usage = usage_of((*parsed)["usage"]);
    if (normalize)
        wire::normalize_reasoning(response);
    return response;
}

asio::awaitable<Result<ChatResponse>> chat(Runtime& runtime, ServiceTarget target, ChatRequest request,
                                           ClientOptions options)
{
    auto secrets = wire::secrets_of(target.auth);
    auto body = chat_body(target.model, request, Dialect::Anthropic, Delivery::Whole);
    auto const* override_ = std::get_if<RequestOverride>(&target.auth);
    auto exchange = override_ ? wire::overridden(*override_, std::move(body)) : exchange_of(target, "messages", body);
    auto answered = co_await wire::perform(runtime, std::move(exchange), options, secrets);
    auto text = CO_TRY(std::move(answered));
    co_return chat_response(text, request.options.normalize_reasoning, secrets);
}

asio::awaitable<Result<std::vector<std::string>>> list_models(Runtime& runtime, ServiceTarget target,
                                                             ClientOptions options)
{
    if (std::holds_alternative<RequestOverride>(target.auth))
        co_return std::unexpected(wire::listing_unavailable());
    auto secrets = wire::secrets_of(target.auth);
    std::vector<std::string> names;
    std::string after;
    for (int page = 0; page < max_model_pages; ++page) {
        auto path = "models?limit=1000" + (after.empty() ? std::string() : "&after_id=" + percent_encode(after));
        auto answered = co_await wire::perform(runtime, exchange_of(target, path, std::nullopt), options, secrets);
        auto text = CO_TRY(std::move(answered));
        auto parsed = parse_json(text);
        if (!parsed || !parsed->is_object() || !parsed->contains("data") || !(*parsed)["data"].is_array())
            co_return std::unexpected(wire::invalid_body(text, secrets));
        for (auto const& model : (*parsed)["data"])
            if (auto id = wire::string_at(model, "id"))
                names.push_back(std::move(*id));
        auto more = parsed->contains("has_more") && (*parsed)["has_more"] == true;
        auto last = wire::string_at(*parsed, "last_id");
        if (!more || !last || last->empty())
            break;
        after = std::move(*last);
    }
    co_return names;
}

} // namespace tarvex::llm::chat_client::anthropic
