#include "llm/chat_client/bedrock.hpp"

#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "llm/chat_client/aws_credentials.hpp"
#include "llm/chat_client/event_stream.hpp"
#include "llm/chat_client/reply_json.hpp"
#include "llm/chat_client/sigv4.hpp"

namespace tarvex::llm::chat_client {

namespace {

using json = nlohmann::json;

constexpr std::string_view runtime_host_prefix = "bedrock-runtime.";
constexpr std::string_view signing_service = "bedrock";

json tool_result_block(ChatMessage const& message)
{
    json content = json::array({{{"text", message.text}}});
    return {{"toolResult", {{"toolUseId", message.tool_call_id}, {"content", std::move(content)}}}};
}

// Converse wants user and assistant turns to alternate: consecutive user turns (a tool result
// and the next question, or several tool results) go into one message.
json converse_messages(std::vector<ChatMessage> const& messages)
{
    auto out = json::array();
    auto append = [&](std::string_view role, json blocks) {
        if (blocks.empty())
            return;
        if (!out.empty() && out.back()["role"] == role) {
            for (auto& block : blocks)
                out.back()["content"].push_back(std::move(block));
            return;
        }
        out.push_back({{"role", role}, {"content", std::move(blocks)}});
    };
    for (auto const& message : messages) {
        switch (message.role) {
        case ChatRole::System: break;
        case ChatRole::User: append("user", json::array({{{"text", message.text}}})); break;
        case ChatRole::Tool: append("user", json::array({tool_result_block(message)})); break;
        case ChatRole::Assistant: {
            auto blocks = json::array();
            // Reasoning is not sent back: a reasoning block without its signature is refused.
            for (auto const& part : message.parts) {
                if (auto const* t = std::get_if<TextPart>(&part); t && !t->text.empty())
                    blocks.push_back({{"text", t->text}});
                else if (auto const* c = std::get_if<ToolCallPart>(&part))
                    blocks.push_back({{"toolUse",
                                       {{"toolUseId", c->call_id}, {"name", c->name},
                                        {"input", parsed_or_text(c->arguments_json)}}}});
            }
            append("assistant", std::move(blocks));
            break;
        }
        }
    }
    return out;
}

// inputTokens leaves out what was read from or written to the prompt cache; the prompt in the
// shared vocabulary counts all of it.
std::optional<ProviderUsage> converse_usage(json const& usage)
{
    if (!usage.is_object())
        return std::nullopt;
    ProviderUsage out;
    auto input = count_at(usage, "inputTokens");
    auto read = count_at(usage, "cacheReadInputTokens");
    auto written = count_at(usage, "cacheWriteInputTokens");
    if (input) {
        auto prompt = static_cast<std::int64_t>(*input) + read.value_or(0) + written.value_or(0);
        if (prompt <= std::numeric_limits<std::int32_t>::max())
            out.prompt_tokens = static_cast<std::int32_t>(prompt);
    }
    out.completion_tokens = count_at(usage, "outputTokens");
    out.total_tokens = count_at(usage, "totalTokens");
    if (read || written) {
        PromptTokenDetail details;
        details.cached_tokens = read;
        details.cache_creation_tokens = written;
        out.prompt_tokens_details = details;
    }
    return out;
}

std::optional<std::string> stop_reason_of(json const& object)
{
    auto reason = text_member(object, "stopReason");
    return reason.empty() ? std::nullopt : std::optional<std::string>(std::move(reason));
}

// The HTTP statuses AWS documents for the exceptions a stream can carry, so that the error text
// classifies like the same failure before the stream.
std::optional<int> exception_status(std::string_view type)
{
    constexpr std::pair<std::string_view, int> statuses[] = {
        {"throttlingException", 429},          {"validationException", 400},
        {"accessDeniedException", 403},        {"modelStreamErrorException", 424},
        {"internalServerException", 500},      {"serviceUnavailableException", 503},
        {"modelTimeoutException", 408},        {"resourceNotFoundException", 404},
    };
    for (auto const& [name, status] : statuses)
        if (name == type)
            return status;
    return std::nullopt;
}

class BedrockStreamDecoder final : public ChunkDecoder {
public:
    explicit BedrockStreamDecoder(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}

    void feed(std::string_view piece, std::vector<StreamEvent>& out) override
    {
        if (done_)
            return;
        frames_.clear();
        auto fed = decoder_.feed(piece, frames_);
        for (auto const& frame : frames_) {
            message(frame, out);
            if (done_)
                return;
        }
        if (!fed)
            fail(fed.error().message(), out);
    }

    void finish(std::vector<StreamEvent>& out) override
    {
        if (done_)
            return;
        // A body that ends cleanly before "metadata" ends without an end event: the caller calls
        // it interrupted.
        if (auto finished = decoder_.finish(); !finished)
            fail(finished.error().message(), out);
    }

private:
    struct PendingCall {
        std::string id;
        std::string name;
        std::string input;
    };

    void fail(std::string const& text, std::vector<StreamEvent>& out)
    {
        done_ = true;
        out.emplace_back(StreamError{AppError::other("stream error: " + masked(text, secrets_))});
    }

    void message(EventStreamMessage const& frame, std::vector<StreamEvent>& out)
    {
        auto kind = frame.header(":message-type").value_or("event");
        if (kind != "event") {
            auto named = frame.header(":exception-type");
            auto type = std::string(named ? *named : frame.header(":error-code").value_or(kind));
            auto text = provider_message(frame.payload);
            if (auto message = frame.header(":error-message"))
                text = std::string(*message);
            auto status = exception_status(type);
            fail(status ? fmt::format("HTTP {} {}: {}", *status, type, text) : fmt::format("{}: {}", type, text), out);
            return;
        }
        auto parsed = parse_json(frame.payload);
        if (!parsed || !parsed->is_object())
            return;
        auto const& payload = *parsed;
        auto type = frame.header(":event-type").value_or("");
        auto index = count_at(payload, "contentBlockIndex").value_or(0);
        if (type == "contentBlockStart") {
            auto const& tool = member(member(payload, "start"), "toolUse");
            if (tool.is_object())
                calls_[index] = PendingCall{text_member(tool, "toolUseId"), text_member(tool, "name"), ""};
        } else if (type == "contentBlockDelta") {
            auto const& delta = member(payload, "delta");
            if (auto text = text_member(delta, "text"); !text.empty())
                out.emplace_back(StreamText{std::move(text)});
            auto const& reasoning = member(delta, "reasoningContent");
            if (auto text = text_member(reasoning, "text"); !text.empty())
                out.emplace_back(StreamReasoning{std::move(text)});
            if (auto signature = text_member(reasoning, "signature"); !signature.empty())
                out.emplace_back(StreamThoughtSignature{std::move(signature)});
            if (auto const& tool = member(delta, "toolUse"); tool.is_object())
                if (auto pending = calls_.find(index); pending != calls_.end())
                    pending->second.input += text_member(tool, "input");
        } else if (type == "contentBlockStop") {
            if (auto pending = calls_.find(index); pending != calls_.end()) {
                auto input = pending->second.input.empty() ? json::object() : parsed_or_text(pending->second.input);
                out.emplace_back(StreamToolCall{
                    ToolCallPart{std::move(pending->second.id), std::move(pending->second.name), compact(input)}});
                calls_.erase(pending);
            }
        } else if (type == "messageStop") {
            stop_reason_ = stop_reason_of(payload);
        } else if (type == "metadata") {
            done_ = true;
            out.emplace_back(StreamEnd{converse_usage(member(payload, "usage")), stop_reason_});
        }
    }

    std::vector<std::string> secrets_;
    EventStreamDecoder decoder_;
    std::vector<EventStreamMessage> frames_;
    std::map<std::int32_t, PendingCall> calls_;
    std::optional<std::string> stop_reason_;
    bool done_ = false;
};

// The control endpoint (model list) of a runtime endpoint; any other endpoint serves both.
std::string control_endpoint(std::string const& runtime)
{
    auto at = runtime.find(runtime_host_prefix);
    if (at == std::string::npos || runtime.find("://") + 3 != at)
        return runtime;
    return runtime.substr(0, at) + "bedrock." + runtime.substr(at + runtime_host_prefix.size());
}

// The exchange, authenticated: a bearer key, or signed with the AWS chain's keys (whose texts
// join the secrets to mask); the chain's fetches stay within the request's bounds.
asio::awaitable<Result<Exchange>> bedrock_exchange(Runtime& runtime, ServiceTarget const& target, std::string url,
                                                   std::optional<std::string> body, std::string_view accept,
                                                   ClientOptions const& options, std::vector<std::string>& secrets)
{
    Exchange exchange;
    exchange.method = body ? "POST" : "GET";
    exchange.url = std::move(url);
    exchange.body = std::move(body);
    std::vector<std::pair<std::string, std::string>> signed_headers;
    if (exchange.body)
        signed_headers.emplace_back("content-type", "application/json");
    for (auto const& [name, value] : signed_headers)
        exchange.headers.push_back(name + ": " + value);
    exchange.headers.push_back("Accept: " + std::string(accept));
    if (auto const* key = std::get_if<ApiKeyAuth>(&target.auth)) {
        exchange.headers.push_back("Authorization: Bearer " + key->key);
        co_return exchange;
    }
    auto const* aws = std::get_if<AwsCredentials>(&target.auth);
    if (!aws && target.adapter != ChatAdapter::BedrockSigV4)
        co_return exchange;
    // A named closure: g++ 12 destroys a temporary inside the co_await expression twice.
    auto account = aws ? *aws : AwsCredentials{};
    auto region = bedrock_region(target.endpoint.value_or(std::string(bedrock_endpoint)));
    AwsChainSettings settings{process_environment(), region, options};
    auto resolved = co_await aws_signing_key(runtime, std::move(account), std::move(settings));
    auto keys = CO_TRY(std::move(resolved));
    secrets.push_back(keys.access_key_id);
    secrets.push_back(keys.secret_access_key);
    if (keys.session_token)
        secrets.push_back(*keys.session_token);
    SigV4Request request{exchange.method, exchange.url, signed_headers,
                         exchange.body ? std::string_view(*exchange.body) : std::string_view()};
    SigV4Scope scope{region, std::string(signing_service)};
    auto signed_request = sign_sigv4(request, keys, scope, std::chrono::system_clock::now());
    auto added = CO_TRY(std::move(signed_request));
    for (auto const& [name, value] : added)
        exchange.headers.push_back(name + ": " + value);
    co_return exchange;
}

std::string model_url(ServiceTarget const& target, std::string_view action)
{
    return target.endpoint.value_or(std::string(bedrock_endpoint)) + "model/" + percent_encode(target.model) +
           "/" + std::string(action);
}

class BedrockFamily final : public Family {
public:
    asio::awaitable<Result<ChatResponse>> chat(Runtime& runtime, ServiceTarget const& target,
                                               ChatRequest const& request, ClientOptions const& options) const override
    {
        auto secrets = secrets_of(target.auth);
        auto exchange = co_await bedrock_exchange(runtime, target, model_url(target, "converse"),
                                                  bedrock_converse_body(request), "application/json", options, secrets);
        if (!exchange)
            co_return std::unexpected(std::move(exchange).error());
        auto answered = co_await perform(runtime, std::move(*exchange), options, secrets);
        auto body = CO_TRY(answered);
        co_return bedrock_converse_response(body, request.options.normalize_reasoning, secrets);
    }

    asio::awaitable<Result<std::unique_ptr<ChatEventStream>>> stream(Runtime& runtime, ServiceTarget const& target,
                                                                     ChatRequest const& request,
                                                                     ClientOptions const& options) const override
    {
        auto secrets = secrets_of(target.auth);
        auto exchange =
            co_await bedrock_exchange(runtime, target, model_url(target, "converse-stream"),
                                      bedrock_converse_body(request), "application/vnd.amazon.eventstream", options, secrets);
        if (!exchange)
            co_return std::unexpected(std::move(exchange).error());
        auto opened = co_await open_stream(runtime, std::move(*exchange), options, secrets);
        auto stream = CO_TRY(std::move(opened));
        co_return make_chunk_stream(std::move(stream), make_bedrock_stream_decoder(secrets), secrets);
    }

    asio::awaitable<Result<std::vector<std::string>>> list_models(Runtime& runtime, ServiceTarget const& target,
                                                                 ClientOptions const& options) const override
    {
        auto secrets = secrets_of(target.auth);
        auto base = control_endpoint(target.endpoint.value_or(std::string(bedrock_endpoint)));
        auto exchange = co_await bedrock_exchange(runtime, target, base + "foundation-models", std::nullopt,
                                                  "application/json", options, secrets);
        if (!exchange)
            co_return std::unexpected(std::move(exchange).error());
        auto answered = co_await perform(runtime, std::move(*exchange), options, secrets);
        auto body = CO_TRY(answered);
        // Chat needs a model that answers in text; embedding and image models are left out.
        co_return listed_names(body, "modelSummaries", "modelId", secrets, [](json const& model) {
            auto const& outputs = member(model, "outputModalities");
            return !outputs.is_array() || std::find(outputs.begin(), outputs.end(), json("TEXT")) != outputs.end();
        });
    }
};

} // namespace

Family const& bedrock_family()
{
    static BedrockFamily const family;
    return family;
}

std::string bedrock_region(std::string_view endpoint)
{
    auto at = endpoint.find(runtime_host_prefix);
    if (at != std::string_view::npos) {
        auto rest = endpoint.substr(at + runtime_host_prefix.size());
        if (auto dot = rest.find('.'); dot != std::string_view::npos && dot > 0)
            return std::string(rest.substr(0, dot));
    }
    return "us-east-1";
}

std::string bedrock_converse_body(ChatRequest const& request)
{
    json body{{"messages", converse_messages(request.messages)}};
    auto system = json::array();
    for (auto const& message : request.messages)
        if (message.role == ChatRole::System && !message.text.empty())
            system.push_back({{"text", message.text}});
    if (!system.empty())
        body["system"] = std::move(system);
    auto const& options = request.options;
    json inference = json::object();
    if (options.max_tokens)
        inference["maxTokens"] = *options.max_tokens;
    if (options.temperature)
        inference["temperature"] = *options.temperature;
    if (!inference.empty())
        body["inferenceConfig"] = std::move(inference);
    if (!request.tools.empty()) {
        auto tools = json::array();
        for (auto const& tool : request.tools) {
            json tool_spec{{"name", tool.name},
                      {"inputSchema",
                       {{"json", tool.parameters_json ? parsed_or_text(*tool.parameters_json)
                                                      : json{{"type", "object"}, {"properties", json::object()}}}}}};
            if (tool.description)
                tool_spec["description"] = *tool.description;
            tools.push_back({{"toolSpec", std::move(tool_spec)}});
        }
        json config{{"tools", std::move(tools)}};
        // Converse has no "none": the tools stay (earlier turns may use them) and the model decides.
        if (options.tool_choice) {
            if (std::holds_alternative<ToolChoiceAuto>(*options.tool_choice))
                config["toolChoice"] = {{"auto", json::object()}};
            else if (std::holds_alternative<ToolChoiceRequired>(*options.tool_choice))
                config["toolChoice"] = {{"any", json::object()}};
            else if (auto const* function = std::get_if<ToolChoiceFunction>(&*options.tool_choice))
                config["toolChoice"] = {{"tool", {{"name", function->name}}}};
        }
        body["toolConfig"] = std::move(config);
    }
    return compact(body);
}

Result<ChatResponse> bedrock_converse_response(std::string const& body, bool normalize,
                                               std::vector<std::string> const& secrets)
{
    auto parsed = parse_json(body);
    if (!parsed)
        return std::unexpected(invalid_body(body, secrets));
    auto const& content = member(member(member(*parsed, "output"), "message"), "content");
    if (!content.is_array())
        return std::unexpected(invalid_body(body, secrets));
    ChatResponse response;
    for (auto const& block : content) {
        if (auto text = string_at(block, "text"); text && !text->empty())
            response.parts.emplace_back(TextPart{std::move(*text)});
        else if (auto const& reasoning = member(block, "reasoningContent"); reasoning.is_object())
            response.parts.emplace_back(ReasoningPart{text_member(member(reasoning, "reasoningText"), "text")});
        else if (auto const& tool = member(block, "toolUse"); tool.is_object()) {
            auto const& input = member(tool, "input");
            response.parts.emplace_back(ToolCallPart{text_member(tool, "toolUseId"), text_member(tool, "name"),
                                                     input.is_null() ? "{}" : compact(input)});
        }
    }
    if (normalize)
        normalize_reasoning(response);
    response.usage = converse_usage(member(*parsed, "usage"));
    response.stop_reason = stop_reason_of(*parsed);
    return response;
}

std::unique_ptr<ChunkDecoder> make_bedrock_stream_decoder(std::vector<std::string> secrets)
{
    return std::make_unique<BedrockStreamDecoder>(std::move(secrets));
}

} // namespace tarvex::llm::chat_client
