#pragma once
// The handle of the running IM agent bridge: where it listens, the token every request must
// carry, and its stop. Start-up makes it once (phase "im_agent_bridge") and hands it to the IM
// runtime manager, which passes the address and the token to the connector it launches and
// stops the bridge at exit after the connector.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex {
class Runtime;
}
namespace tarvex::storage {
class StorageEngine;
}
namespace tarvex::llm::provider {
struct LlmProviderService;
}
namespace tarvex::agent_runtime {
class AgentRuntimeService;
}

namespace tarvex::im_runtime {

struct ImBridgeState;

// What the bridge's routes use; start-up takes them from the managed state.
struct ImBridgeParts {
    std::shared_ptr<agent_runtime::AgentRuntimeService> agent;
    std::shared_ptr<storage::StorageEngine> storage;
    std::shared_ptr<llm::provider::LlmProviderService> providers;
    // A prompt's file references must lie in here: the connector's own data folder, where its
    // bridge script writes what an IM message carried.
    std::filesystem::path attachment_root;
};

class ImAgentBridge {
public:
    ImAgentBridge(std::string base_url, std::string capability_token, std::shared_ptr<ImBridgeState> state);
    ~ImAgentBridge();
    ImAgentBridge(ImAgentBridge const&) = delete;
    ImAgentBridge& operator=(ImAgentBridge const&) = delete;

    // "http://127.0.0.1:<port>".
    [[nodiscard]] std::string const& base_url() const { return base_url_; }
    // "im_" and 32 lower-case hexadecimal digits, new at every start; kept in memory only.
    [[nodiscard]] std::string const& capability_token() const { return capability_token_; }

    // While the connector's launch holds an authorization window (a QR sign-in in progress), the
    // bridge refuses prompts: the sender is not signed in yet. Set by a launch with a window,
    // cleared by any other launch, a stop or the connector's exit.
    void set_authorization_pending(bool pending);
    [[nodiscard]] bool authorization_pending() const;

    // The state the routes share (for tests and the manager's diagnostics).
    [[nodiscard]] ImBridgeState& state() const { return *state_; }

    // Closes the listener; a request being answered gets its answer. A second call does nothing.
    void stop();
    [[nodiscard]] bool stopped() const;

    struct Listener;
    void attach_listener(std::unique_ptr<Listener> listener);

private:
    std::string base_url_;
    std::string capability_token_;
    std::shared_ptr<ImBridgeState> state_;
    mutable std::mutex stop_mutex_;
    std::unique_ptr<Listener> listener_; // present from start until the first stop
};

// Binds 127.0.0.1 on a port the system picks, makes the token, subscribes both event consumers
// and then starts accepting. Errors: io (the listener cannot be bound).
[[nodiscard]] Result<std::shared_ptr<ImAgentBridge>> start_im_agent_bridge(Runtime& runtime, ImBridgeParts parts);

// The bridge half of the exit: closes the listener. Connections still being served and the
// event consumers end with the process.
void stop_im_agent_bridge(ImAgentBridge& bridge);

} // namespace tarvex::im_runtime
