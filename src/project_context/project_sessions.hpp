#pragma once
// Project sessions: chat sessions of a project that the agent runtime serves. A session is
// created 'active', or prepared ('prepared') ahead of use and claimed ('claimed') within 1800
// seconds of its last update; its first message or run makes it 'active' again. A claimed
// session whose start failed is released (session_release.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "project_context/project_store.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_command.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::project_context {

inline constexpr std::string_view project_session_adapter_kind = "agent";

struct SessionWithProject {
    std::string session_id;
    ChatProject project;
};
// {"sessionId","project"}.
[[nodiscard]] nlohmann::ordered_json to_json(SessionWithProject const& reply);

// A new 'active' session of the owner's active project; gives its id. invalidInput "项目不存在"
// first, then "未知项目会话适配器" for any kind but exactly "agent".
[[nodiscard]] boost::asio::awaitable<Result<std::string>>
create_project_session(storage::StorageEngine const& storage, std::optional<std::string> owner,
                       std::string project_id, std::optional<std::string> title,
                       std::optional<std::string> adapter_kind);

// A new session of the owner's active project, parked as 'prepared'.
[[nodiscard]] boost::asio::awaitable<Result<SessionWithProject>>
prepare_project_session(storage::StorageEngine const& storage, std::optional<std::string> owner,
                        std::string project_id);

// Sets one session's status and updated_at, whoever owns it and whatever it was.
[[nodiscard]] boost::asio::awaitable<Result<void>>
mark_prepared_session_status(storage::StorageEngine const& storage, std::string session_id, std::string status);

// True when this call moved the owner's prepared session (younger than 1800 seconds, in an
// active project of the owner) to 'claimed'. The id is trimmed.
[[nodiscard]] boost::asio::awaitable<Result<bool>>
claim_prepared_session(storage::StorageEngine const& storage, std::optional<std::string> owner,
                       std::string session_id);

// The statements with which the prepared-session sweep discards one session, and its workspace
// project when `delete_project` is set and no other session refers to it.
[[nodiscard]] std::vector<storage::SqlStatement>
delete_prepared_session_and_project(std::string const& session_id, std::string const& status,
                                    std::optional<std::string> const& project_id, bool delete_project);

inline constexpr std::string_view runtime_not_ready_reason = "Tarvex Agent Runtime 尚未就绪";

struct ProjectAdapterAvailability {
    std::string adapter = std::string(project_session_adapter_kind);
    bool available = false;
    std::optional<std::string> reason;
};
// Available exactly when the runtime's phase is "ready" or "running".
[[nodiscard]] ProjectAdapterAvailability project_adapter_availability(std::string_view runtime_phase);
// {"adapter","available","reason"}, reason null when available.
[[nodiscard]] nlohmann::ordered_json to_json(ProjectAdapterAvailability const& availability);

} // namespace tarvex::project_context
