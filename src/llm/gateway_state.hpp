#pragma once
// What the client's operations and its tasks share (see gateway.hpp), and the request paths that
// live in their own files. Internal to the LLM client.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "llm/circuit_breaker.hpp"
#include "llm/degraded_queue.hpp"
#include "llm/gateway.hpp"
#include "llm/slot.hpp"
#include "llm/stream_channel.hpp"

namespace tarvex::llm {

class ReplaySignal;

struct ProviderGateway::State {
    State(Runtime& runtime, LlmClientConfig config, GatewayOptions options);
    ~State();

    Runtime& runtime;
    LlmClientConfig const config;
    GatewayOptions const options;
    CircuitBreaker gateway_breaker;
    DegradedQueue degraded_queue;
    Slot<storage::StorageEngine> storage;
    Slot<SettingsAccess> settings;
    Slot<provider::LlmProviderService> provider_module;
    std::shared_ptr<ByokBreakerRegistry> byok_breakers; // shared with the provider service
    std::shared_ptr<ReplaySignal> replay_signal;

    [[nodiscard]] LlmClientConfig current_llm_config() const;
    void raise_replay_signal();
};

using GatewayState = ProviderGateway::State;

// Milliseconds from `start` to now, truncated.
[[nodiscard]] std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// ---- managed gateway (managed.cpp) -------------------------------------------------------------

// One managed completion with its attempts; the reply as the gateway sent it.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>> chat_completion(std::shared_ptr<GatewayState> state,
                                                                              nlohmann::json body,
                                                                              LlmClientConfig config);
// Renews a device token close to its expiry before a managed request is sent.
[[nodiscard]] boost::asio::awaitable<void> ensure_fresh_managed_token(GatewayState& state);
// After a 401 or 403 answer to `sent_token`: true when a renewed token may be sent.
[[nodiscard]] boost::asio::awaitable<bool> refresh_after_rejection(GatewayState& state, std::string sent_token);
[[nodiscard]] boost::asio::awaitable<void> log_api_call(GatewayState& state, std::string endpoint, long status,
                                                        std::uint64_t latency_ms);
[[nodiscard]] boost::asio::awaitable<void> run_managed_stream(std::shared_ptr<GatewayState> state, nlohmann::json body,
                                                              StreamSender sender, LlmClientConfig config);
// The replay task: runs until the client is gone. It holds the client's state only while it works,
// so the client is not kept alive by its own task.
[[nodiscard]] boost::asio::awaitable<void> replay_degraded_queue(std::weak_ptr<GatewayState> state,
                                                                 std::shared_ptr<ReplaySignal> signal);

// ---- the user's own accounts (byok.cpp) --------------------------------------------------------

[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
byok_chat_request(std::shared_ptr<GatewayState> state, std::shared_ptr<provider::LlmProviderService> service,
                  provider::ModelRoute route, LlmChatRequest request, std::shared_ptr<CircuitBreaker> breaker);
[[nodiscard]] boost::asio::awaitable<Result<LlmStreamReceiver>>
byok_stream_request(std::shared_ptr<GatewayState> state, std::shared_ptr<provider::LlmProviderService> service,
                    provider::ModelRoute route, LlmStreamRequest request);

// ---- the wake-up of the replay (gateway.cpp) ---------------------------------------------------

// One pending wake-up at most: raises while nobody waits collapse into one. The client's state
// closes it when it goes, which ends the replay task.
class ReplaySignal {
public:
    explicit ReplaySignal(Runtime& runtime);
    ~ReplaySignal();
    void raise();
    // True when raised; false once closed.
    [[nodiscard]] boost::asio::awaitable<bool> wait();
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tarvex::llm
