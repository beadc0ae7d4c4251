/*
 * Describes the project context area to the program and carries out its start-up work. The phases
 * release claimed sessions that were never used, create the shared permission state, and register
 * the agent tools that depend on that state. Each of the three logs its own failure and still
 * reports success, so none of them stops the start.
 */
#include "project_context/module.hpp"

#include "core/async.hpp"
#include "platform/shell/app_handle.hpp"
#include "project_context/commands/project_context_commands.hpp"
#include "project_context/context_tools.hpp"
#include "project_context/project_permissions.hpp"
#include "project_context/session_release.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::project_context {

namespace {

constexpr std::string_view startup_target = "tarvex";

// The owner comes from the session's row and not from the signed-in user, because leftovers of
// different owners are cleaned up in one pass.
struct ClaimedCandidate {
    std::string id;
    std::optional<std::string> owner_user_id;
};

// A claimed session counts as unused when it has neither a message nor an agent run. An agent
// session without runs does not protect it, since the join then yields no row.
constexpr std::string_view claimed_candidates_sql =
    "SELECT s.id, s.owner_user_id FROM chat_sessions s WHERE s.status = 'claimed' AND NOT EXISTS ( SELECT 1 FROM "
    "chat_messages m WHERE m.session_id = s.id ) AND NOT EXISTS ( SELECT 1 FROM agent_sessions a JOIN agent_runs r ON "
    "r.agent_session_id = a.id WHERE a.chat_session_id = s.id )";

Result<std::vector<ClaimedCandidate>> read_claimed_candidates(storage::Connection& connection)
{
    auto rows = TRY(connection.query(claimed_candidates_sql));
    return storage::map_rows(rows, [](storage::Row const& row) -> Result<ClaimedCandidate> {
        return ClaimedCandidate{TRY(row.text("id")), TRY(row.optional_text("owner_user_id"))};
    });
}

// Reads the candidates first and then releases them one at a time. Only releases that answer true
// are counted. An error ends the loop, so the candidates after it wait for a later start.
asio::awaitable<Result<std::uint64_t>> cleanup_claimed_sessions(storage::StorageEngine const& storage)
{
    auto read = co_await storage.read<std::vector<ClaimedCandidate>>(&read_claimed_candidates);
    auto candidates = CO_TRY(read);
    std::uint64_t released = 0;
    for (auto& candidate : candidates) {
        auto outcome = co_await release_claimed_session(storage, candidate.id, candidate.owner_user_id);
        if (CO_TRY(outcome))
            ++released;
    }
    co_return released;
}

// A failed clean-up leaves the empty sessions for the next start; it never stops this one.
asio::awaitable<Result<void>> claimed_session_cleanup(dispatch::StartupContext& context)
{
    auto cleaned = co_await cleanup_claimed_sessions(*context.storage);
    if (!cleaned) {
        log::warn(startup_target, "空 claimed 会话启动清理失败",
                  {{"operation", "desktop.startup.claimed_session_cleanup"},
                   {"source_kind", app_error_kind_name(cleaned.error())}});
    } else if (*cleaned > 0) {
        // Reached only when something was released; a start with nothing to clean up logs nothing.
        log::info(startup_target, "已清理上一次进程未完成认领的空会话",
                  {{"operation", "desktop.startup.claimed_session_cleanup"}, {"released", *cleaned}});
    }
    co_return Result<void>{};
}

// The added projects start empty; the tools built in later phases share this one state, and the
// shell manages it from the hand-over on.
asio::awaitable<Result<void>> project_permission_state(dispatch::StartupContext& context)
{
    // A refused hand-over is logged and the phase still succeeds.
    if (!context.handover.manage(std::make_shared<LocalProjectPermissionState>()))
        log::error(startup_target, "managed state registered twice", {{"state", "LocalProjectPermissionState"}});
    co_return Result<void>{};
}

// A failed registration leaves agents without the project tools; chat goes on without them.
asio::awaitable<Result<void>> project_context_tools(dispatch::StartupContext& context)
{
    // The two come from different places: the registry from the app's state, the permission state
    // from the hand-over, where the previous phase has put it.
    auto registry = context.app->state().get<tools::ToolRegistry>();
    auto projects = context.handover.get<LocalProjectPermissionState>();
    // Starts out as an error, so a missing registry or permission state ends in the same warning
    // as a failed registration.
    Result<void> registered = std::unexpected(AppError::internal("tool registry or project permission state missing"));
    if (registry && projects)
        registered = co_await register_project_context_tools(*registry, std::move(projects));
    if (registered)
        log::info(startup_target, "本地项目理解工具已注册");
    else
        log::warn(startup_target, "本地项目理解工具注册失败——chat 将继续可用",
                  {{"operation", "desktop.startup.project_context_tools"}, {"source_kind", "toolRegistration"}});
    co_return Result<void>{};
}

// The order matters for the last two: project_context_tools needs the state that
// project_permission_state hands over, and without it no tool would be registered. The clean-up
// uses only the storage.
constexpr dispatch::StartupPhase phases[] = {
    {"claimed_session_cleanup", &claimed_session_cleanup},
    {"project_permission_state", &project_permission_state},
    {"project_context_tools", &project_context_tools},
};

} // namespace

// The commands and phases both live in static tables, so the description does not depend on
// anything local to this call.
dispatch::AreaModule module() { return {"project_context", commands::project_context_commands(), phases}; }

} // namespace tarvex::project_context
