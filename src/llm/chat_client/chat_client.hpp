#pragma once
// The multi-provider chat client: one service target (adapter, model, endpoint, credential), a
// conversation of messages with ordered parts, tools and options; one non-streaming chat call, one
// streaming call and a model listing. Errors carry the HTTP status and the provider's message in
// their display text (with the credential masked), and the word "timeout" when a bound ran out.
//
// Each protocol family implements the three calls behind one interface (family.hpp); adapters
// whose family is not built yet answer with an error.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "llm/chat_client/adapter.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::llm::chat_client {

struct NoAuth {};
struct ApiKeyAuth {
    std::string key;
};
// Sent to exactly this URL with exactly these headers, in place of the client's own.
struct RequestOverride {
    std::string url;
    std::map<std::string, std::string> headers;
};
// SigV4 signing material: explicit keys, else a named profile, else the default chain.
struct AwsCredentials {
    std::optional<std::string> access_key_id;
    std::optional<std::string> secret_access_key;
    std::optional<std::string> session_token;
    std::optional<std::string> profile;
};
// Google Cloud: an API key, else a service-account file, else application-default credentials.
struct GoogleCredentials {
    std::optional<std::string> api_key;
    std::optional<std::string> service_account_path;
};
using Authentication = std::variant<NoAuth, ApiKeyAuth, RequestOverride, AwsCredentials, GoogleCredentials>;

struct ServiceTarget {
    ChatAdapter adapter = ChatAdapter::OpenAi;
    std::string model;                   // the bare model name sent to the provider
    std::optional<std::string> endpoint; // ends in "/"; none: the adapter's built-in endpoint
    Authentication auth;
};

struct TextPart {
    std::string text;
};
struct ReasoningPart {
    std::string text;
};
struct ToolCallPart {
    std::string call_id;
    std::string name;
    std::string arguments_json; // compact JSON text of the arguments value
};
using ChatPart = std::variant<TextPart, ReasoningPart, ToolCallPart>;

enum class ChatRole { System, User, Assistant, Tool };

struct ChatMessage {
    ChatRole role = ChatRole::User;
    std::vector<ChatPart> parts; // system and user: one text part; assistant: ordered parts
    std::string tool_call_id;    // tool responses
    std::string text;            // system, user and tool messages
};

struct ChatTool {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> parameters_json;
    bool strict = false;
};

struct ToolChoiceAuto {};
struct ToolChoiceNone {};
struct ToolChoiceRequired {};
struct ToolChoiceFunction {
    std::string name;
};
using ToolChoice = std::variant<ToolChoiceAuto, ToolChoiceNone, ToolChoiceRequired, ToolChoiceFunction>;

enum class ReasoningEffort { Low, Medium, High, Max };

struct ChatOptions {
    std::optional<double> temperature;
    std::optional<std::uint32_t> max_tokens;
    bool json_mode = false;
    std::optional<ToolChoice> tool_choice;
    std::optional<ReasoningEffort> reasoning_effort;
    // A reply without its own reasoning text has "<think>...</think>" moved out of its answer.
    bool normalize_reasoning = false;
};

struct ChatRequest {
    std::vector<ChatMessage> messages;
    std::vector<ChatTool> tools;
    ChatOptions options;
};

// Token usage as the provider reported it; every count may be missing (and, from a careless
// provider, negative).
struct CacheCreationDetail {
    std::optional<std::int32_t> ephemeral_5m_tokens;
    std::optional<std::int32_t> ephemeral_1h_tokens;
    friend bool operator==(CacheCreationDetail const&, CacheCreationDetail const&) = default;
};
struct PromptTokenDetail {
    std::optional<std::int32_t> cache_creation_tokens;
    std::optional<CacheCreationDetail> cache_creation_details;
    std::optional<std::int32_t> cached_tokens;
    std::optional<std::int32_t> audio_tokens;
    friend bool operator==(PromptTokenDetail const&, PromptTokenDetail const&) = default;
};
struct CompletionTokenDetail {
    std::optional<std::int32_t> accepted_prediction_tokens;
    std::optional<std::int32_t> rejected_prediction_tokens;
    std::optional<std::int32_t> reasoning_tokens;
    std::optional<std::int32_t> audio_tokens;
    friend bool operator==(CompletionTokenDetail const&, CompletionTokenDetail const&) = default;
};
struct ProviderUsage {
    std::optional<std::int32_t> prompt_tokens;
    std::optional<PromptTokenDetail> prompt_tokens_details;
    std::optional<std::int32_t> completion_tokens;
    std::optional<CompletionTokenDetail> completion_tokens_details;
    std::optional<std::int32_t> total_tokens;
    friend bool operator==(ProviderUsage const&, ProviderUsage const&) = default;
};

struct ChatResponse {
    std::vector<ChatPart> parts;
    std::optional<ProviderUsage> usage;
    std::optional<std::string> stop_reason; // in the provider's own words
    [[nodiscard]] bool has_text() const;
};

// What a streamed answer yields, in the order the provider produced it.
struct StreamStart {};
struct StreamText {
    std::string text;
};
struct StreamReasoning {
    std::string text;
};
// Opaque provider data that must travel back with the reasoning it signs.
struct StreamThoughtSignature {
    std::string signature;
};
// One whole tool call: families that stream arguments in pieces join them first.
struct StreamToolCall {
    ToolCallPart call;
};
// The answer is complete.
struct StreamEnd {
    std::optional<ProviderUsage> usage;
    std::optional<std::string> stop_reason;
};
// The answer cannot complete; the error's text is built like the non-streaming call's.
struct StreamError {
    AppError error;
};
using StreamEvent =
    std::variant<StreamStart, StreamText, StreamReasoning, StreamThoughtSignature, StreamToolCall, StreamEnd, StreamError>;

// One streamed answer. Destroying it frees the transfer at once. Must not outlive its runtime.
class ChatEventStream {
public:
    virtual ~ChatEventStream() = default;
    // The next event; nothing once the stream is over: after its end or error event, or when the
    // body ended without either (a cut stream).
    [[nodiscard]] virtual boost::asio::awaitable<std::optional<StreamEvent>> next() = 0;
    // The events that one piece of the body made, in order, at least one; none once the stream is
    // over. They stay the stream's own until the next call, so the reader may move them out: a
    // reader of many small events handles each piece in one go. Mixed with next(), each event is
    // still given once.
    [[nodiscard]] virtual boost::asio::awaitable<std::span<StreamEvent>> next_events() = 0;
};

// Bounds of one exchange; tests shorten them.
struct ClientOptions {
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds total_timeout{180'000};
    std::uint64_t max_body_bytes = 16 << 20;
    // Stops the exchange at once when requested, a stream included (its next() then gives an
    // error event); the caller's watchdog uses it.
    std::stop_token cancel;
};

[[nodiscard]] boost::asio::awaitable<Result<ChatResponse>> chat(Runtime& runtime, ServiceTarget target,
                                                                ChatRequest request, ClientOptions options);
// The same with options at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<ChatResponse>>
chat(Runtime& runtime, ServiceTarget target, ChatRequest request)
{
    return chat(runtime, std::move(target), std::move(request), {});
}
// Sets the streamed call up: answers once the provider accepted it (a 2xx head); a refused call
// (transport failure, error status) is the error, with the same texts as chat(). A stream has the
// connect time-out and, as its only other bound, a silence as long as total_timeout: callers watch
// for shorter stalls themselves (and stop it through options.cancel).
[[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<ChatEventStream>>>
stream_chat(Runtime& runtime, ServiceTarget target, ChatRequest request, ClientOptions options);
// The same with options at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<std::unique_ptr<ChatEventStream>>>
stream_chat(Runtime& runtime, ServiceTarget target, ChatRequest request)
{
    return stream_chat(runtime, std::move(target), std::move(request), {});
}
// The model names the provider lists, in its order.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>>
list_models(Runtime& runtime, ServiceTarget target, ClientOptions options);
// The same with options at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<std::vector<std::string>>>
list_models(Runtime& runtime, ServiceTarget target)
{
    return list_models(runtime, std::move(target), {});
}

// The first "<think>" and the first "</think>" after it: the text between (trimmed) becomes the
// reasoning; the answer keeps what stood before and after (leading white space dropped).
struct SplitReasoning {
    std::string answer;
    std::optional<std::string> reasoning;
};
[[nodiscard]] SplitReasoning split_think_tags(std::string_view text);

} // namespace tarvex::llm::chat_client
