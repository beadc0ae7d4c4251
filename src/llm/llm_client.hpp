#pragma once
// The LLM client as the rest of the program reaches it through managed state "llm": one chat
// request, one streamed chat request and the health of the endpoint the default route uses. Where
// a request goes (the managed gateway or one of the user's own provider accounts) is decided per
// request from its chat session's route, else the default route.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::llm {

// A streamed reply that delivers no byte for this long has failed: the provider is gone, not
// thinking. The runtime host's provider requests keep the same limit.
inline constexpr std::chrono::milliseconds stream_stall_limit{60'000};

enum class LlmHealthStatus : std::uint8_t { Ok = 0, Warn = 1, Err = 2 };

struct LlmHealth {
    LlmHealthStatus status = LlmHealthStatus::Err;
    std::uint64_t latency_ms = 0;
};

enum class LlmReasoningEffort : std::uint8_t { Low, Medium, High, Max };

struct LlmThinking {
    bool enabled = false;
    std::optional<LlmReasoningEffort> effort;
};

// One message in the chat-completions vocabulary. JSON: "role", "content" (null when absent), and
// "tool_calls", "tool_call_id", "reasoning_content" only when present.
struct LlmMessage {
    std::string role;
    std::optional<std::string> content;
    std::optional<std::vector<nlohmann::json>> tool_calls;
    std::optional<std::string> tool_call_id;
    std::optional<std::string> reasoning_content;
};

using LlmMetadata = std::map<std::string, std::string>;

struct LlmChatRequest {
    std::optional<LlmMetadata> metadata; // "session_id" picks the route
    std::vector<LlmMessage> messages;
    std::optional<std::vector<nlohmann::json>> tools;
    std::optional<LlmThinking> thinking;
    std::optional<nlohmann::json> response_format;
    std::optional<nlohmann::json> tool_choice;
    float temperature = 0.7f;
    std::uint32_t max_tokens = 4096;
    bool strict_tools = false;
    std::optional<LlmReasoningEffort> reasoning_effort; // wins over the effort of `thinking`
};

// A streamed request never asks for a response format.
struct LlmStreamRequest {
    std::optional<LlmMetadata> metadata;
    std::vector<LlmMessage> messages;
    std::optional<std::vector<nlohmann::json>> tools;
    std::optional<LlmThinking> thinking;
    std::optional<nlohmann::json> tool_choice;
    float temperature = 0.7f;
    std::uint32_t max_tokens = 4096;
    bool strict_tools = false;
    std::optional<LlmReasoningEffort> reasoning_effort;
};

// Token usage in the managed gateway's vocabulary.
struct Usage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::optional<std::uint32_t> prompt_cache_hit_tokens;
    std::optional<std::uint32_t> prompt_cache_miss_tokens;
    friend bool operator==(Usage const&, Usage const&) = default;
};

// One piece of a streamed answer.
struct LlmStreamChunk {
    std::optional<std::string> reasoning_content;
    std::optional<std::string> content;
    std::optional<std::vector<nlohmann::json>> tool_calls; // chat-completions tool-call deltas
    std::optional<Usage> usage;
    bool done = false;
};

// The caller's end of a stream: some chunks, then one done chunk or one error, then nothing.
// Dropping it stops the stream's task at its next piece.
class LlmStreamReceiver {
public:
    struct State;
    explicit LlmStreamReceiver(std::shared_ptr<State> state);
    LlmStreamReceiver(LlmStreamReceiver&&) noexcept;
    LlmStreamReceiver& operator=(LlmStreamReceiver&&) noexcept;
    ~LlmStreamReceiver();

    // The next chunk or the error; nothing once the stream is over.
    [[nodiscard]] boost::asio::awaitable<std::optional<Result<LlmStreamChunk>>> next();
    // The chunks that arrived together, in order, at least one; none once the stream is over (the
    // done chunk or the error is the last one given). They stay the receiver's own until the next
    // call, so the caller may move them out. Mixed with next(), each chunk is still given once.
    [[nodiscard]] boost::asio::awaitable<std::span<Result<LlmStreamChunk>>> next_batch();

private:
    // Until some chunk is ready to be given: false once the stream is over.
    [[nodiscard]] boost::asio::awaitable<bool> fill();

    std::shared_ptr<State> state_;
};

class LlmClient {
public:
    virtual ~LlmClient() = default;
    // The reply in the chat-completions form; callers read choices[0].message.
    [[nodiscard]] virtual boost::asio::awaitable<Result<nlohmann::json>> chat_request(LlmChatRequest request) = 0;
    // Returns once the stream's task runs; whatever the provider answers arrives on the receiver.
    [[nodiscard]] virtual boost::asio::awaitable<Result<LlmStreamReceiver>> stream_chat_request(LlmStreamRequest request) = 0;
    // Never fails; an unreadable or incomplete default route gives Err.
    [[nodiscard]] virtual boost::asio::awaitable<LlmHealth> llm_health_check() = 0;
    // Ends the client's background tasks while the runtime still runs (the program's exit).
    virtual void end_background_work() {}
};

} // namespace tarvex::llm
