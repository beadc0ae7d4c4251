#pragma once
// Session leases: a workspace folder reserved before its chat session exists. The only record of
// an unclaimed lease is the lease file in its folder; the claim turns the folder into the
// project "会话工作区" and creates the session whose id is the lease id.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time_text.hpp"
#include "project_context/project_sessions.hpp"
#include "project_context/project_store.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::project_context {

class LocalProjectPermissionState;

inline constexpr std::string_view session_lease_file_name = ".tarvex-session-lease.json";
inline constexpr std::string_view session_lease_version = "tarvex.session_lease.v1";
inline constexpr std::chrono::seconds session_lease_lifetime{1800};
// How long a prepared or claimed session may sit idle without messages before a prepare sweeps it.
inline constexpr std::string_view prepared_session_age_modifier = "-1800 seconds";

// The wall clock, read once per decision; tests pass their own.
using UtcClock = std::function<UtcTime()>;
[[nodiscard]] UtcTime system_utc_now();

struct PreparedSessionLease {
    std::string lease_id;
    std::string workspace_path;
    std::string expires_at;
};
// {"leaseId","workspacePath","expiresAt"}.
[[nodiscard]] nlohmann::ordered_json to_json(PreparedSessionLease const& lease);

// The lease file's text: the four keys in byte order, two blanks of indentation, no line feed
// after the closing brace.
[[nodiscard]] std::string session_lease_file_text(std::string_view lease_id, std::string_view created_at,
                                                  std::string_view expires_at);

// Sweeps stale lease folders and stale prepared sessions, then makes a new lease with its folder,
// README and lease file. Only the last step can fail; its errors are plain texts (kind other).
[[nodiscard]] boost::asio::awaitable<Result<PreparedSessionLease>>
prepare_session_lease(storage::StorageEngine const& storage, UtcClock clock);
// The same with clock at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<PreparedSessionLease>>
prepare_session_lease(storage::StorageEngine const& storage)
{
    return prepare_session_lease(storage, &system_utc_now);
}

// The sweeps on their own, in the order prepare runs them.
[[nodiscard]] boost::asio::awaitable<void> sweep_session_lease_markers(storage::StorageEngine const& storage,
                                                                       UtcTime now);
[[nodiscard]] boost::asio::awaitable<void> sweep_stale_prepared_sessions(storage::StorageEngine const& storage);

// Claims an open lease: "无效会话 lease", "会话 lease 不存在或已过期", "会话 lease 已损坏",
// "会话 lease 不匹配", "会话 lease 已过期" (the folder removed), or the error of a later step.
[[nodiscard]] boost::asio::awaitable<Result<SessionWithProject>>
claim_session_lease(storage::StorageEngine const& storage, LocalProjectPermissionState& permissions,
                    std::optional<std::string> owner, std::string lease_id, std::optional<std::string> title,
                    UtcClock clock);
// The same with clock at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<SessionWithProject>>
claim_session_lease(storage::StorageEngine const& storage, LocalProjectPermissionState& permissions,
                    std::optional<std::string> owner, std::string lease_id, std::optional<std::string> title)
{
    return claim_session_lease(storage, permissions, std::move(owner), std::move(lease_id), std::move(title),
                               &system_utc_now);
}

// Prepares a lease, claims it without a title and parks the new session as 'prepared'.
[[nodiscard]] boost::asio::awaitable<Result<SessionWithProject>>
prepare_claimed_session_workspace(storage::StorageEngine const& storage, LocalProjectPermissionState& permissions,
                                  std::optional<std::string> owner);

} // namespace tarvex::project_context
