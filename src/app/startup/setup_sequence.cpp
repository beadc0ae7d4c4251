#include "app/startup/setup_sequence.hpp"

// The phases run strictly in this order, each to its end before the next starts:
//   1 storage_init (fatal)          2 claimed_session_cleanup      3 config_load (fatal)
//   4 capability_catalog            5 agent_runtime                6 im_agent_bridge (fatal)
//   7 im_runtime (fatal)            8 runtime_self_check           9 llm_gateway (fatal)
//  10 memory_v2                    11 MCP manager                 12 builtin_tools
//  13 MCP credential clean-up      14 mcp_install_tools           15 goal_tools
//  16 procedural_memory_tools      17 memory_tools                18 project_context_tools
//  19 tool_plugins                 20 hand-over to the shell
// A phase whose area is not built yet is absent; when its area arrives it is inserted at its
// own place in this list. Never reorder phases: later ones rely on what earlier ones built.

#include "app/startup/startup_dialogs.hpp"
#include "auth/auth_credential_store.hpp"
#include "auth/cloud_session.hpp"
#include "bug_report/bug_reporter.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell/app_handle.hpp"
#include "project_context/session_release.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "tools/capability_catalog.hpp"
#include "tools/capability_snapshots.hpp"

namespace tarvex::app {

namespace {

constexpr std::string_view startup_target = "tarvex";

struct ClaimedCandidate {
    std::string id;
    std::optional<std::string> owner_user_id;
};

constexpr std::string_view claimed_candidates_sql =
    "SELECT s.id, s.owner_user_id FROM chat_sessions s WHERE s.status = 'claimed' AND NOT EXISTS ( SELECT 1 FROM "
    "chat_messages m WHERE m.session_id = s.id ) AND NOT EXISTS ( SELECT 1 FROM agent_sessions a JOIN agent_runs r ON "
    "r.agent_session_id = a.id WHERE a.chat_session_id = s.id )";

Result<std::vector<ClaimedCandidate>> read_claimed_candidates(storage::Connection& connection)
{
    auto rows = TRY(connection.query(claimed_candidates_sql));
    std::vector<ClaimedCandidate> candidates;
    for (auto const& row : rows)
        candidates.push_back(ClaimedCandidate{TRY(row.text("id")), TRY(row.optional_text("owner_user_id"))});
    return candidates;
}

// Releases the empty sessions that a previous process claimed and never used.
asio::awaitable<Result<std::uint64_t>> cleanup_claimed_sessions(storage::StorageEngine const& storage)
{
    auto read = co_await storage.read<std::vector<ClaimedCandidate>>(&read_claimed_candidates);
    auto candidates = CO_TRY(read);
    std::uint64_t released = 0;
    for (auto& candidate : candidates) {
        auto outcome = co_await project_context::release_claimed_session(storage, candidate.id, candidate.owner_user_id);
        if (CO_TRY(outcome))
            ++released;
    }
    co_return released;
}

asio::awaitable<Result<std::shared_ptr<config::SettingsStore>>>
load_settings(Runtime& runtime, storage::StorageEngine const& storage, std::filesystem::path const& data_dir)
{
    auto row = co_await config::read_stored_settings_row(storage);
    auto stored = CO_TRY(row);
    // The program's one access to the credential store; the settings store owns it.
    auto credentials = std::make_shared<auth::AuthCredentialStore const>(platform::make_secret_service_store(),
                                                                         data_dir / auth::stale_tokens_mark_name);
    auto loaded = co_await config::load_settings_store(runtime, storage.writer(), std::move(credentials), std::move(stored));
    co_return CO_TRY(loaded);
}

} // namespace

asio::awaitable<bool> setup_app(SetupSequenceInputs inputs)
{
    auto& app = *inputs.app;

    // 1. Storage.
    auto opened = storage::StorageEngine::open_in_directory(app.runtime(), inputs.data_dir);
    if (!opened) {
        show_storage_failure_dialog(app, "desktop.startup.storage_init", app_error_kind_name(opened.error()));
        co_return false;
    }
    auto storage = std::move(*opened);

    // 2. Claimed sessions left by the previous process.
    auto cleaned = co_await cleanup_claimed_sessions(*storage);
    if (!cleaned) {
        log::warn(startup_target, "空 claimed 会话启动清理失败",
                  {{"operation", "desktop.startup.claimed_session_cleanup"},
                   {"source_kind", app_error_kind_name(cleaned.error())}});
    } else if (*cleaned > 0) {
        log::info(startup_target, "已清理上一次进程未完成认领的空会话",
                  {{"operation", "desktop.startup.claimed_session_cleanup"}, {"released", *cleaned}});
    }

    // 3. Settings, then what depends on them.
    auto loaded = co_await load_settings(app.runtime(), *storage, inputs.data_dir);
    if (!loaded) {
        show_storage_failure_dialog(app, "desktop.startup.config_load", app_error_kind_name(loaded.error()));
        storage->close();
        co_return false;
    }
    auto settings = std::move(*loaded);
    if (!app.state().manage(settings))
        log::error(startup_target, "managed state registered twice", {{"state", "SettingsStore"}});
    inputs.bug_reporter->bind_report_context(settings);
    // The cloud session and its background refresh run from here on; nothing waits for them.
    (void)auth::cloud_session_for(app);
    inputs.bug_reporter.reset();
    log::info(startup_target, "LLM Provider 网关已解析配置");

    // 4. Tool capabilities that earlier runs stored come back as unavailable until their tools
    // register again.
    auto catalog = std::make_shared<tools::CapabilityCatalog>();
    auto restored = co_await tools::restore_capability_snapshots(*catalog, storage);
    if (restored) {
        log::info(startup_target, "工具能力快照已恢复",
                  {{"restored", *restored}, {"operation", "desktop.startup.capability_catalog"}});
    } else {
        log::warn(startup_target, "工具能力快照恢复失败，继续使用本次运行时注册",
                  {{"error", log::Formatted{format_app_error(restored.error())}},
                   {"operation", "desktop.startup.capability_catalog"}});
    }

    // 5. The capability catalogue joins the managed state (the agent runtime service, when it
    // exists, is registered beside it).
    if (!app.state().manage(catalog))
        log::error(startup_target, "managed state registered twice", {{"state", "CapabilityCatalog"}});

    // 20. Hand-over: the storage is registered last.
    if (!app.state().manage(storage))
        log::error(startup_target, "managed state registered twice", {{"state", "StorageEngine"}});
    log::info(startup_target, "StorageEngine + ConfigService 已注入 AppState");
    co_return true;
}

} // namespace tarvex::app
