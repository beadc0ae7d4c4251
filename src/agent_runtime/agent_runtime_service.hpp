#pragma once
// The agent runtime service: built once at start-up, shared by the agent runtime's commands and
// tasks. It holds what the runtime must look up without waiting for the database: the bound
// chat sessions, each session's control server, the per-session locks that serialise bindings
// and run starts, the runtime process table, the Node runtime slot and the two broadcast
// channels that mirror the front-end's agent events.
//
// Lock rules:
// (1) `run_lock(session)` is held for a whole binding (and, by the run start, for a whole run
//     start; by a cancel or an unbind, from marking its runs to settling them), across every
//     wait; the map behind it is held only to find or create one entry. It is taken before the
//     bound-session table's lock.
// (2) The bound-session table and the control-server table are each locked for one lookup,
//     removal or insertion at a time, never across another wait and never together; the one
//     exception is unbind, which stops the process under the bound-session table's write lock.

#include "agent_runtime/binding_records.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform_node_runtime/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvex {
class AsyncMutex;
class AsyncSharedMutex;
template <class T>
class BroadcastChannel;
} // namespace tarvex
namespace tarvex::shell {
class AppHandle;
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
namespace tarvex::tools {
class ToolRegistry;
}
namespace tarvex::llm::provider {
struct LlmProviderService;
}
namespace tarvex::agent_control {
class ControlServerHandle;
}

namespace tarvex::agent_runtime {

class RuntimeSupervisor;
class RunTable;
class PendingUiRequests;
class RunEventHub;
struct RunSide;
struct RuntimeStatus;

// Linux paths have no verbatim form: the path comes back as it is.
[[nodiscard]] std::filesystem::path simplify_verbatim_path(std::filesystem::path const& path);


// What start-up hands the service. Any of them may be absent in a test that does not bind.
struct AgentRuntimeServiceParts {
    std::shared_ptr<storage::StorageEngine> storage;
    std::shared_ptr<llm::provider::LlmProviderService> providers;
    std::shared_ptr<config::SettingsStore> settings;
    std::shared_ptr<tools::ToolRegistry> tool_registry;
    std::shared_ptr<auth::CloudSession> cloud; // for the managed route's credential
};

// What the service remembers of one bound chat session.
struct BoundSession {
    AgentSessionBinding binding;
    RuntimeProcessKey process_key;
    std::string agent_session_id;
    std::vector<std::string> preferred_plugin_ids;
    std::string response_locale;
    ChatPermissionMode permission_mode = ChatPermissionMode::FullAccess;
};

// Whether a run of the chat session is queued or running. The run table plugs in here; until
// it does, no run is ever active.
using ActiveRunLookup = std::function<boost::asio::awaitable<bool>(std::string chat_session_id)>;

class AgentRuntimeService {
public:
    AgentRuntimeService(shell::AppHandle& app, std::filesystem::path data_dir, AgentRuntimeServiceParts parts = {});
    ~AgentRuntimeService();
    AgentRuntimeService(AgentRuntimeService const&) = delete;
    AgentRuntimeService& operator=(AgentRuntimeService const&) = delete;

    [[nodiscard]] shell::AppHandle& app() const { return app_; }
    [[nodiscard]] std::filesystem::path const& data_dir() const { return data_dir_; }
    [[nodiscard]] AgentRuntimeServiceParts const& parts() const { return parts_; }
    [[nodiscard]] std::shared_ptr<RuntimeSupervisor> const& supervisor() const { return supervisor_; }

    // The managed Node runtime for agent runs. The first record obtained (by reuse, else by a
    // full preparation) is kept for the life of the service and returned without looking at
    // the disk again; a failure is `runtimeUnavailable` and leaves the slot empty.
    [[nodiscard]] boost::asio::awaitable<Result<platform_node_runtime::PlatformNodeRuntime>>
    ensure_platform_node_runtime();
    // The same record, but only when it is kept already or an earlier preparation left it ready
    // for reuse: never prepares one. Kept like the other when found.
    [[nodiscard]] boost::asio::awaitable<std::optional<platform_node_runtime::PlatformNodeRuntime>>
    prepared_platform_node_runtime();

    // Copies of every "agent:event" and "agent:extension-ui-request" payload; a payload sent
    // while nobody listens is dropped.
    [[nodiscard]] BroadcastChannel<nlohmann::json>& agent_events() const;
    [[nodiscard]] BroadcastChannel<nlohmann::json>& extension_ui_events() const;

    // The chat session's lock, made on first use and kept (1).
    [[nodiscard]] std::shared_ptr<AsyncMutex> run_lock(std::string const& chat_session_id);

    // The bound-session table (2).
    [[nodiscard]] boost::asio::awaitable<Result<std::optional<BoundSession>>> find_session(std::string chat_session_id);
    [[nodiscard]] boost::asio::awaitable<Result<void>> put_session(BoundSession session);
    [[nodiscard]] boost::asio::awaitable<Result<std::optional<BoundSession>>> take_session(std::string chat_session_id);
    // Replaces the session's record only while it is still in the table; false when it is not.
    [[nodiscard]] boost::asio::awaitable<Result<bool>> replace_session(BoundSession session);
    [[nodiscard]] AsyncSharedMutex& sessions_lock() const { return *sessions_lock_; }
    [[nodiscard]] std::map<std::string, BoundSession>& sessions_unlocked() { return sessions_; }

    // The control-server table (2). Dropping a handle ends its server.
    [[nodiscard]] boost::asio::awaitable<Result<void>> put_control_channel(std::string chat_session_id,
                                                                           agent_control::ControlServerHandle handle);
    [[nodiscard]] boost::asio::awaitable<Result<void>> drop_control_channel(std::string chat_session_id);
    [[nodiscard]] boost::asio::awaitable<Result<bool>> has_control_channel(std::string chat_session_id);

    // Advanced by the runtime package commands; read once by every snapshot.
    [[nodiscard]] std::uint64_t pi_package_generation() const { return pi_package_generation_.load(); }
    void advance_pi_package_generation() { pi_package_generation_.fetch_add(1); }

    void set_active_run_lookup(ActiveRunLookup lookup) { active_run_lookup_ = std::move(lookup); }
    [[nodiscard]] boost::asio::awaitable<bool> has_active_run(std::string chat_session_id) const;

    // The run side: every run since launch, the runtime's extension-UI requests waiting for the
    // user, the emitter of run events, and the runtime's phase.
    [[nodiscard]] std::shared_ptr<RunSide> const& run_side() const { return run_side_; }
    [[nodiscard]] RunTable& runs() const;
    [[nodiscard]] PendingUiRequests& pending_ui_requests() const;
    [[nodiscard]] RunEventHub& run_events() const;
    [[nodiscard]] RuntimeStatus runtime_status() const;
    void set_runtime_phase(std::string phase, std::optional<std::string> last_error_code);
    // Ends every session's control server and waits until each has ended.
    [[nodiscard]] boost::asio::awaitable<void> clear_control_channels();

    // Readiness's recovery pass: its gate, and whether a pass has completed (read and set only
    // under the gate).
    [[nodiscard]] AsyncMutex& prepare_gate() const { return *prepare_gate_; }
    [[nodiscard]] bool& recovery_done() { return recovery_done_; }

    // Auto-retry per session; a session without an entry counts as enabled.
    [[nodiscard]] bool auto_retry_enabled(std::string const& chat_session_id) const;
    void set_auto_retry_enabled(std::string const& chat_session_id, bool enabled);

private:
    [[nodiscard]] boost::asio::awaitable<Result<platform_node_runtime::PlatformNodeRuntime>>
    keep_node_runtime(platform_node_runtime::PlatformNodeRuntime runtime);

    shell::AppHandle& app_;
    std::filesystem::path data_dir_;
    AgentRuntimeServiceParts parts_;
    std::shared_ptr<RuntimeSupervisor> supervisor_;
    std::unique_ptr<AsyncMutex> node_runtime_slot_lock_;
    std::optional<platform_node_runtime::PlatformNodeRuntime> node_runtime_slot_;

    std::mutex run_locks_mutex_;
    std::map<std::string, std::shared_ptr<AsyncMutex>> run_locks_;

    std::unique_ptr<AsyncSharedMutex> sessions_lock_;
    std::map<std::string, BoundSession> sessions_;

    std::unique_ptr<AsyncMutex> control_channels_lock_;
    std::map<std::string, std::unique_ptr<agent_control::ControlServerHandle>> control_channels_;

    mutable std::mutex auto_retry_mutex_;
    std::map<std::string, bool> auto_retry_flags_;

    std::atomic<std::uint64_t> pi_package_generation_{0};
    ActiveRunLookup active_run_lookup_;

    std::shared_ptr<RunSide> run_side_;
    mutable std::mutex status_mutex_;
    std::unique_ptr<RuntimeStatus> status_;

    std::unique_ptr<AsyncMutex> prepare_gate_;
    bool recovery_done_ = false;
};

} // namespace tarvex::agent_runtime
