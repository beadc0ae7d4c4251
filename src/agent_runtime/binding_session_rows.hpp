#pragma once
// The rows a binding reads and writes: the session's project root, its stored agent session,
// and the one agent_sessions row per chat session that a binding leaves 'ready'.

#include "agent_runtime/binding_records.hpp"
#include "core/result.hpp"
#include "storage/job_transaction.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tarvex::storage {
class Connection;
class StorageEngine;
} // namespace tarvex::storage

namespace tarvex::agent_runtime {

inline constexpr std::string_view runtime_package_name = "@earendil-works/pi-coding-agent";
inline constexpr std::string_view runtime_package_version = "0.82.1";

// Inserts the chat session's agent_sessions row, or updates the one it has (its id and package
// stay); the row ends 'ready'.
struct UpsertAgentSession {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::None;
    std::string agent_session_id;
    std::string runtime_session_id;
    std::string runtime_session_path;
    RuntimeProcessKey key;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

struct StoredAgentSession {
    std::string id;
    std::optional<std::string> runtime_session_path;
};

// The project's root_path of the session (none without a project); invalidInput "chat session
// does not exist" without the session.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>>
read_session_project_root(std::shared_ptr<storage::StorageEngine> storage, std::string chat_session_id);
[[nodiscard]] boost::asio::awaitable<Result<std::optional<StoredAgentSession>>>
read_stored_agent_session(std::shared_ptr<storage::StorageEngine> storage, std::string chat_session_id);
// The binding as the rows hold it (status "ready" or "stale"); none without a row.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<AgentSessionBinding>>>
read_stored_binding(std::shared_ptr<storage::StorageEngine> storage, std::string chat_session_id);

} // namespace tarvex::agent_runtime
