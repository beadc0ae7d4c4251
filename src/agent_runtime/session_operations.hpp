#pragma once
// What the front-end does with the runtime session of a bound chat session: read its tree and
// entries, fork, clone or start it anew (every copy of the session's identity follows), name
// it, compact it, switch automatic retry, and read another bound session's state.
//
// (1) refresh_session_identity runs under the session's run lock, as bindings and unbinds do,
//     and puts its record back only while the session is still bound.

#include "agent_runtime/binding_flow.hpp"
#include "agent_runtime/session_entries.hpp"
#include "agent_runtime/session_requests.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarvex::agent_runtime {

// An official command to the key's process, 20 s, its answer accepted only with "success" true.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
send_checked_official_command(AgentRuntimeService& service, RuntimeProcessKey const& key, std::string command_type,
                              nlohmann::json parameters, std::optional<std::string> run_id);

[[nodiscard]] boost::asio::awaitable<Result<std::vector<AgentSessionTreeNode>>>
get_session_tree(AgentRuntimeService& service, std::string chat_session_id);
[[nodiscard]] boost::asio::awaitable<Result<std::vector<AgentSessionEntryView>>>
get_session_entries(AgentRuntimeService& service, std::string chat_session_id);

// The runtime's session identity ("get_state") copied into the process's binding, the
// agent_sessions row and the bound record, whose lastUsedAt becomes now (1).
[[nodiscard]] boost::asio::awaitable<Result<AgentSessionBinding>>
refresh_session_identity(AgentRuntimeService& service, std::string chat_session_id);

[[nodiscard]] boost::asio::awaitable<Result<AgentSessionBinding>> fork_session(AgentRuntimeService& service,
                                                                              AgentSessionEntryRequest request);
// "fork" at the entry when one is named, else "clone".
[[nodiscard]] boost::asio::awaitable<Result<AgentSessionBinding>> clone_session(AgentRuntimeService& service,
                                                                               AgentSessionCloneRequest request);
// A bound session gets a new runtime session; an unbound one is bound with the request.
[[nodiscard]] boost::asio::awaitable<Result<AgentSessionBinding>> new_session(AgentRuntimeService& service,
                                                                             SessionBindRequest request);

[[nodiscard]] boost::asio::awaitable<Result<AgentSessionState>> set_session_name(AgentRuntimeService& service,
                                                                                AgentSessionNameRequest request);
// Reads the target's state; nothing is sent to any runtime and the source is not looked at.
[[nodiscard]] boost::asio::awaitable<Result<AgentSessionState>> switch_session(AgentRuntimeService& service,
                                                                              AgentSessionSwitchRequest request);
[[nodiscard]] boost::asio::awaitable<Result<void>> compact_session(AgentRuntimeService& service,
                                                                  AgentCompactionRequest request);
// The flag is kept only once the runtime accepted it.
[[nodiscard]] boost::asio::awaitable<Result<AgentSessionState>> set_session_auto_retry(AgentRuntimeService& service,
                                                                                      AgentAutoRetryRequest request);

} // namespace tarvex::agent_runtime
