#pragma once
// ProviderGateway: the one LLM client of the program, behind LlmClient (managed state "llm").
// It holds the managed gateway's configuration and breaker, the degraded-request queue with its
// replay task, the BYOK breakers and three slots that start-up fills after construction (the
// storage, the settings with the cloud session, the provider account store). Every handle is
// shared with the tasks the client starts, so they see the same breakers, queue and slots.

#include <chrono>
#include <memory>
#include <string>

#include "llm/chat_client/chat_client.hpp"
#include "llm/client_config.hpp"
#include "llm/llm_client.hpp"

namespace tarvex {
class Runtime;
}
namespace tarvex::storage {
class StorageEngine;
}
namespace tarvex::config {
class SettingsStore;
}
namespace tarvex::auth {
class CloudSession;
}
namespace tarvex::llm::provider {
struct LlmProviderService;
}

namespace tarvex::llm {

class CircuitBreaker;
class DegradedQueue;

// Product bounds of the client; tests shorten them, the program keeps the defaults.
struct GatewayOptions {
    std::chrono::milliseconds stall_limit{stream_stall_limit}; // a stream without data for this long fails
    std::chrono::milliseconds breaker_cool_down{60'000};    // an open breaker's wait before one trial
    std::chrono::milliseconds retry_unit{1'000};            // managed retries wait 1, 2, 4... units
    std::chrono::milliseconds replay_pause{500};            // before each replayed request
    std::chrono::milliseconds replay_backoff_unit{1'000};   // after a failed replay: 1, 2 units
    // Bounds of a BYOK exchange; a non-streamed one is bounded as a whole by the configured
    // time-out (LLM_TIMEOUT_SECS) instead of total_timeout.
    chat_client::ClientOptions byok;
};

// The live settings and the session that renews their device token.
struct SettingsAccess {
    std::shared_ptr<config::SettingsStore> store;
    std::shared_ptr<auth::CloudSession> session; // may be null: no renewal then
};

class ProviderGateway final : public LlmClient {
public:
    struct State;
    explicit ProviderGateway(std::shared_ptr<State> state);
    ~ProviderGateway() override;

    boost::asio::awaitable<Result<nlohmann::json>> chat_request(LlmChatRequest request) override;
    boost::asio::awaitable<Result<LlmStreamReceiver>> stream_chat_request(LlmStreamRequest request) override;
    boost::asio::awaitable<LlmHealth> llm_health_check() override;
    // Closes the replay signal, so the replay task ends while its runtime runs.
    void end_background_work() override;

    ProviderGateway& with_storage(std::shared_ptr<storage::StorageEngine> storage);
    ProviderGateway& with_settings(SettingsAccess settings);
    ProviderGateway& with_provider_module(std::shared_ptr<provider::LlmProviderService> service);

    // The configuration of one request: the live address and token when settings are installed.
    [[nodiscard]] LlmClientConfig current_llm_config() const;
    // The provider account store, or llmGateway "LLM Provider 模块未初始化".
    [[nodiscard]] Result<std::shared_ptr<provider::LlmProviderService>> provider_service() const;

    [[nodiscard]] CircuitBreaker& gateway_breaker() const;
    [[nodiscard]] DegradedQueue& degraded_queue() const;
    // Wakes the replay of the degraded queue (one pending wake-up at most).
    void raise_replay_signal() const;

private:
    std::shared_ptr<State> state_;
};

// Builds the client and starts its replay task on the runtime.
[[nodiscard]] Result<std::shared_ptr<ProviderGateway>> build_llm_client(Runtime& runtime, LlmClientConfig config,
                                                                        GatewayOptions options = {});

// Whether the error's display text names "HTTP 401" or "HTTP 403".
[[nodiscard]] bool is_auth_failure(AppError const& error);

} // namespace tarvex::llm
