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
    std::string const base_url;
    // "im_" and 32 lower-case hexadecimal digits, new at every start; kept in memory only.
    std::string const capability_token;
    // While the connector serves an account whose senders are not named yet (an authorization
    // window), any sender could reach the agent: the bridge refuses prompts. Set by a launch
    // with a window, cleared by any other launch, a stop or the connector's exit.
    std::atomic<bool>& authorization_window_open;

    // The state the routes share (for tests and the manager's diagnostics).
    [[nodiscard]] ImBridgeState& state() const { return *state_; }

    // Closes the listener, refuses later requests and wakes the waiting long polls; gives the
    // requests in their routes a moment to end, then cuts the rest (their waits cancelled) and
    // waits, bounded, until they have left (no wait on a thread of the runtime). Then the state
    // lets go of the parts it was given; when a request did not leave, the state is kept until
    // the process ends instead, so no request's frame is where the agent runtime service ends.
    // A second call does nothing.
    void stop();
    [[nodiscard]] bool stopped() const;

    struct Listener;
    void attach_listener(std::unique_ptr<Listener> listener);

private:
    std::shared_ptr<ImBridgeState> state_;
    mutable std::mutex stop_mutex_;
    std::unique_ptr<Listener> listener_; // present from start until the first stop
};

// Binds 127.0.0.1 on a port the system picks, makes the token, subscribes both event consumers
// and then starts accepting. Errors: io (the listener cannot be bound).
[[nodiscard]] Result<std::shared_ptr<ImAgentBridge>> start_im_agent_bridge(Runtime& runtime, ImBridgeParts parts);

// The bridge half of the exit: stop() above, before the agent runtime stops. The event
// consumers end with the process.
void stop_im_agent_bridge(ImAgentBridge& bridge);

} // namespace tarvex::im_runtime
