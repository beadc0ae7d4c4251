#pragma once
// Session binding: makes sure one runtime process serves the chat session, in its working
// directory, for its route, resources, locale and permission mode, with its model set; and the
// operations that read, drop and inspect that binding.

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tarvex::agent_control {
class CredentialAdapter;
struct CredentialRoute;
} // namespace tarvex::agent_control

namespace tarvex::agent_runtime {

inline constexpr std::string_view managed_account_key = "__tarvex_managed__";
inline constexpr std::chrono::milliseconds runtime_readiness_timeout{20000};
inline constexpr std::chrono::seconds binding_rpc_timeout{20};
inline constexpr std::string_view credential_preflight_target = "tarvex::agent_runtime::adapters";

// The binding. Every error is returned as it was raised; what a failure leaves behind depends
// on how far the binding got (see the steps in the source), except that a failure after the
// launch, or a bind abandoned after it, ends the process it started and drops its channel.
[[nodiscard]] boost::asio::awaitable<Result<AgentSessionBinding>> ensure_session_bound(AgentRuntimeService& service,
                                                                                      SessionBindRequest request);

// For a run of a bound session whose process has ended (a Stop that had to end its tree, a store
// that refused its writes, a host that died by itself): the session is bound again as it was,
// which starts a process that reads the session from disk. A live process, or a session that is
// not bound, is left alone. The caller holds the session's run lock (a run start).
[[nodiscard]] boost::asio::awaitable<Result<void>> restart_ended_session_process(AgentRuntimeService& service,
                                                                                std::string chat_session_id);

// The session's project root when usable, else the shared fallback workspace (announced);
// invalidInput "chat session does not exist" without the session.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> resolve_session_workspace(AgentRuntimeService& service,
                                                                                   std::string session_id);

// One credential read as the control channel will do it; the value is dropped. Absent and
// unreadable credentials become runtimeUnavailable; a failed read of a selected provider is
// logged (its kind only) and replaced.
[[nodiscard]] boost::asio::awaitable<Result<void>>
preflight_provider_credential(agent_control::CredentialAdapter& adapter, agent_control::CredentialRoute route);

// A spare host for this run's first session, loading the coding agent while nothing waits for
// it. Only where sessions ran before (the agent's data folder is there) and the managed Node is
// ready for reuse: it never prepares anything; and only when no spare waits already. Fails only
// when the launch's shared part cannot be made (its resources or data folder).
[[nodiscard]] boost::asio::awaitable<Result<void>> start_first_spare_host(AgentRuntimeService& service);

// A copy of the session's record; runtimeUnavailable "agent session is not bound" without one.
[[nodiscard]] boost::asio::awaitable<Result<BoundSession>> find_bound_session(AgentRuntimeService& service,
                                                                             std::string chat_session_id);
// The in-memory binding, else the one the rows hold, else none.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<AgentSessionBinding>>>
read_session_binding(AgentRuntimeService& service, std::string chat_session_id);
// Stops the session's process and forgets it; the session's active runs settle cancelled with
// the stop reason "aborted", as a cancel's. A failed stop keeps the record (the unbind can be
// repeated) and is returned.
[[nodiscard]] boost::asio::awaitable<Result<void>> unbind_session(AgentRuntimeService& service,
                                                                  std::string chat_session_id);

struct AgentSessionState {
    AgentSessionBinding binding;
    std::optional<std::string> current_leaf_entry_id;
    std::optional<std::string> name;
    llm::provider::ModelRoute model_route;
    std::optional<std::string> thinking_level;
    bool auto_retry_enabled = true;
};
[[nodiscard]] nlohmann::ordered_json agent_session_state_json(AgentSessionState const& state);

// The bound session's live state as its runtime reports it (get_state, then get_entries).
[[nodiscard]] boost::asio::awaitable<Result<AgentSessionState>> read_session_runtime_state(AgentRuntimeService& service,
                                                                                          std::string chat_session_id);

} // namespace tarvex::agent_runtime
