#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"

// (1) enable_mcp_plugin, disable_mcp_plugin and auto_connect_mcp_plugins hold the lifecycle lock
//     from their first step to their return (the guard); remove_mcp_plugin never takes it.
// (2) The manager's mutex is held only around the manager's operations, and in enable from the
//     staged replacement to its activation or rollback, across the durable write.
// (3) A rollback failure never hides the first failure: its text follows a fixed joiner.

#include <algorithm>
#include <functional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/async.hpp"
#include "core/async_mutex.hpp"
#include "core/error_retell.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "mcp/import/mcp_enable_failure.hpp"
#include "mcp/lifecycle/bundle_mcp.hpp"
#include "mcp/lifecycle/mcp_launch_resolution.hpp"
#include "mcp/lifecycle/mcp_market_events.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "mcp/oauth/mcp_oauth_record.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view candidates_query =
    "SELECT plugin_id, server_name, transport, command, args_json, env_credential_refs,\n"
    "non_secret_inputs_json, status, auto_connect, tool_count\n"
    "FROM mcp_plugin_configs\n"
    "WHERE status = 'enabled' AND auto_connect = 1 AND tool_count > 0";

// The rows whose "failed" a tool call wrote: an enable, an import or a start that fails writes
// tool_count 0, while a call keeps the tools the server had.
constexpr std::string_view call_marked_rows = "status = 'failed' AND tool_count > 0";

// The enable's failure recording: the row is marked unless that is skipped, then the market's
// warning. The failure's one event row is the classified record that the enable command writes.
boost::asio::awaitable<AppError> record_failed_enable(storage::StorageEngine const& storage,
                                                      McpCatalogEntry const& entry, bool auto_connect, bool mark,
                                                      AppError failure)
{
    if (mark) {
        auto marked = co_await mark_mcp_enable_failed(storage, entry, auto_connect);
        if (!marked)
            co_return std::move(marked).error();
    }
    record_mcp_market_event("enable", entry.id, "warn", "MCP 插件启用失败，请检查配置。");
    co_return failure;
}

// The enable's first checks: the plugin may start only on a trusted authentication verdict and,
// for an OAuth server, once it is authorised.
boost::asio::awaitable<Result<void>> check_enable_allowed(McpLifecycleServices const& services,
                                                          McpCatalogEntry const& entry)
{
    auto& storage = *services.storage;
    auto evidence = co_await check_mcp_auth_evidence(storage, entry.id);
    if (!evidence)
        co_return std::unexpected(std::move(evidence).error());
    if (evidence->verdict == McpAuthVerdict::Unverified)
        co_return std::unexpected(
            AppError::security_violation("配置来源未提供可信的认证结论；已拒绝启动 MCP，请重新导入并确认认证要求。"));
    if (evidence->verdict == McpAuthVerdict::AuthDeclared && !evidence->has_credential_material &&
        entry.auth_type != "oauth")
        co_return std::unexpected(
            AppError::security_violation("配置来源声明需要认证，但未提供可验证的配置项；已拒绝启动 MCP，请重新导入配置。"));

    if (entry.transport == "http" && entry.auth_type == "oauth") {
        auto status = co_await compute_mcp_oauth_status(storage.runtime(), storage, services.secrets, entry.id);
        if (!status)
            co_return std::unexpected(std::move(status).error());
        if (status->status != "authorized")
            co_return std::unexpected(AppError::validation("请先在插件详情完成 OAuth 授权，再启用。"));
    }
    co_return Result<void>{};
}

// The request's launch configuration with its secrets stored; secrets are written only once the
// whole request has been checked. A failure to resolve or store is recorded, the row marked.
boost::asio::awaitable<Result<McpLaunchConfig>>
resolve_enable_launch(McpLifecycleServices const& services, McpCatalogEntry const& entry,
                      McpPluginEnableRequest const& request, std::optional<std::filesystem::path> const& profile_dir)
{
    auto& storage = *services.storage;
    std::optional<AppError> launch_failure;
    McpLaunchConfig config;
    auto resolved = co_await resolve_mcp_launch_config(storage, entry, request);
    if (!resolved) {
        launch_failure = std::move(resolved).error();
    } else {
        auto stored = co_await store_mcp_launch_secrets(services.secrets, storage, std::move(*resolved));
        if (stored)
            config = std::move(*stored);
        else
            launch_failure = std::move(stored).error();
    }
    if (launch_failure) {
        auto recorded =
            co_await record_failed_enable(storage, entry, request.auto_connect, true, std::move(*launch_failure));
        co_return std::unexpected(std::move(recorded));
    }

    if (entry.id == "playwright") {
        if (!profile_dir)
            co_return std::unexpected(AppError::config("Tarvex 浏览器数据目录不可用。"));
        std::error_code error;
        std::filesystem::create_directories(*profile_dir, error);
        if (error)
            co_return std::unexpected(
                AppError::io(io_error_kind_from_errno(error.value()), "无法创建 Tarvex 浏览器数据目录: " + error.message()));
        config.args = playwright_default_args(*profile_dir);
    }
    co_return config;
}

// What discovery needs of the manager, copied out under its mutex.
struct DiscoverySource {
    std::shared_ptr<McpToolRegistryPort> registry;
    McpConnectionFactory factory;
};

boost::asio::awaitable<Result<DiscoverySource>> discovery_source(McpConnectionManager& manager)
{
    auto manager_locked = co_await take_mcp_lock(manager.mutex);
    if (!manager_locked)
        co_return std::unexpected(std::move(manager_locked).error());
    co_return DiscoverySource{manager.registry, manager.factory};
}

// A connection to the server with its tools listed; a server that lists none is refused.
boost::asio::awaitable<Result<McpPreparedConnection>> discover_enable_tools(DiscoverySource source,
                                                                            McpServerConfig const& server_config)
{
    auto discovered = co_await discover_mcp_tools(std::move(source.registry), std::move(source.factory), server_config);
    if (!discovered)
        co_return std::unexpected(with_display_message(discovered.error()));
    if (discovered->tools.empty()) {
        (void)co_await discovered->connection->close();
        co_return std::unexpected(AppError::validation(std::string(mcp_zero_tools_text)));
    }
    co_return std::move(*discovered);
}

// Undoes the durable write of an enable whose activation failed: the previous configuration
// comes back, or the row goes.
boost::asio::awaitable<Result<void>> restore_previous_launch(storage::StorageEngine const& storage,
                                                             McpCatalogEntry const& entry,
                                                             std::optional<McpLaunchConfig> const& previous)
{
    if (previous)
        co_return co_await install_mcp_catalog_entry(storage, entry, *previous);
    std::vector<json> params = {entry.id};
    std::string sql = "DELETE FROM mcp_plugin_configs WHERE plugin_id = ?";
    co_return co_await execute_mcp_market_write(storage, std::move(sql), std::move(params));
}

} // namespace

boost::asio::awaitable<Result<AsyncMutex::Guard>> take_mcp_lock(AsyncMutex& mutex)
{
    auto locked = co_await mutex.lock();
    if (!locked)
        co_return std::unexpected(with_display_message(locked.error()));
    co_return std::move(*locked);
}

nlohmann::ordered_json mcp_enable_result_json(McpEnableResult const& result)
{
    nlohmann::ordered_json value;
    value["plugin"] = mcp_catalog_entry_json(result.plugin);
    value["serverName"] = result.server_name;
    value["toolCount"] = result.tool_count;
    return value;
}

boost::asio::awaitable<Result<McpEnableResult>>
enable_mcp_plugin(McpLifecycleServices services, McpPluginEnableRequest request, std::optional<ManagedNpxLaunch> launch,
                  std::optional<std::filesystem::path> profile_dir)
{
    auto locked = co_await take_mcp_lock(*services.lifecycle_lock); // (1)
    if (!locked)
        co_return std::unexpected(std::move(locked).error());
    auto& storage = *services.storage;
    auto& manager = *services.manager;

    auto loaded = co_await load_installed_mcp_plugin(services.storage, request.plugin_id);
    if (!loaded)
        co_return std::unexpected(std::move(loaded).error());
    auto entry = std::move(*loaded);
    if (entry.install_status == McpPluginInstallStatus::Unavailable)
        co_return std::unexpected(AppError::validation("MCP 插件当前不可用: " + entry.id));
    auto allowed = co_await check_enable_allowed(services, entry);
    if (!allowed)
        co_return std::unexpected(std::move(allowed).error());

    auto previous = co_await load_mcp_launch_config(storage, entry.id);
    if (!previous)
        co_return std::unexpected(std::move(previous).error());
    bool const was_enabled = entry.install_status == McpPluginInstallStatus::Enabled;
    auto resolved = co_await resolve_enable_launch(services, entry, request, profile_dir);
    if (!resolved)
        co_return std::unexpected(std::move(resolved).error());
    auto config = std::move(*resolved);

    // From here on an enabled plugin keeps its row: only the warning is written.
    bool const mark = !was_enabled;
    auto server_config = co_await build_mcp_connection_spec(storage, services.secrets, config, launch);
    if (!server_config) {
        auto failed = std::move(server_config).error();
        auto recorded = co_await record_failed_enable(storage, entry, request.auto_connect, mark, std::move(failed));
        co_return std::unexpected(std::move(recorded));
    }
    auto source = co_await discovery_source(manager);
    if (!source)
        co_return std::unexpected(std::move(source).error());
    auto discovered = co_await discover_enable_tools(std::move(*source), *server_config);
    if (!discovered) {
        auto failed = std::move(discovered).error();
        auto recorded = co_await record_failed_enable(storage, entry, request.auto_connect, mark, std::move(failed));
        co_return std::unexpected(std::move(recorded));
    }

    auto manager_locked = co_await take_mcp_lock(manager.mutex); // (2)
    if (!manager_locked) {
        (void)co_await discovered->connection->close();
        co_return std::unexpected(std::move(manager_locked).error());
    }
    auto staged = co_await replace_mcp_server(manager, std::move(*discovered), *server_config);
    if (!staged) {
        manager_locked->unlock();
        auto failed = with_display_message(staged.error());
        auto recorded = co_await record_failed_enable(storage, entry, request.auto_connect, mark, std::move(failed));
        co_return std::unexpected(std::move(recorded));
    }
    auto const tool_count = staged->tool_count;
    config.status = "enabled";
    config.tool_count = tool_count;
    auto written = co_await install_mcp_catalog_entry(storage, entry, config);
    if (!written) {
        auto rolled_back = co_await rollback_mcp_replacement(manager, std::move(*staged));
        if (!rolled_back)
            co_return std::unexpected(with_message(written.error(), 
                written.error().message() + "; MCP runtime rollback failed: " +
                format_app_error(rolled_back.error()))); // (3)
        co_return std::unexpected(std::move(written).error());
    }
    auto activated = co_await activate_mcp_connection(manager, std::move(*staged));
    if (!activated) {
        auto undone = co_await restore_previous_launch(storage, entry, *previous);
        auto text = format_app_error(activated.error());
        if (!undone)
            text += "; durable MCP rollback failed: " + undone.error().message(); // (3)
        co_return std::unexpected(with_message(activated.error(), std::move(text)));
    }
    manager_locked->unlock();

    record_mcp_market_event("enable", entry.id, "ok", "已启用 " + entry.display_name + "。");
    std::string action = "enable", status = "ok", message = "MCP 插件已启用";
    auto logged = co_await record_mcp_plugin_event(storage, std::move(action), std::move(status), std::move(message),
                                                   entry.id);
    if (!logged)
        // The plugin is live and stored as enabled: reporting a failure would make the command
        // record an enable error for a working plugin.
        log::warn("tarvex::mcp", "MCP 启用事件写入失败", {{"pluginId", entry.id}, {"error", logged.error().message()}});

    entry.install_status = McpPluginInstallStatus::Enabled;
    entry.tool_count = tool_count;
    co_return McpEnableResult{std::move(entry), config.server_name, tool_count};
}

boost::asio::awaitable<Result<McpCatalogEntry>> disable_mcp_plugin(McpLifecycleServices services,
                                                                     std::string plugin_id)
{
    auto locked = co_await take_mcp_lock(*services.lifecycle_lock); // (1)
    if (!locked)
        co_return std::unexpected(std::move(locked).error());
    auto loaded = co_await load_installed_mcp_plugin(services.storage, plugin_id);
    if (!loaded)
        co_return std::unexpected(std::move(loaded).error());
    {
        auto manager_locked = co_await take_mcp_lock(services.manager->mutex);
        if (!manager_locked)
            co_return std::unexpected(std::move(manager_locked).error());
        auto removed = co_await unregister_mcp_server(*services.manager, plugin_id);
        if (!removed)
            co_return std::unexpected(with_display_message(removed.error()));
    }
    std::string draft = "draft";
    auto updated = co_await update_mcp_plugin_status(*services.storage, plugin_id, std::move(draft), std::nullopt, 0);
    if (!updated)
        co_return std::unexpected(std::move(updated).error());
    record_mcp_market_event("disable", plugin_id, "ok", "已停用 " + loaded->display_name + "。");
    std::string action = "disable", status = "ok", message = "MCP 插件已停用";
    auto logged = co_await record_mcp_plugin_event(*services.storage, std::move(action), std::move(status),
                                                   std::move(message), plugin_id);
    if (!logged)
        co_return std::unexpected(std::move(logged).error());
    co_return std::move(*loaded);
}

boost::asio::awaitable<Result<void>> remove_mcp_plugin(McpLifecycleServices services, std::string plugin_id)
{
    if (!is_bundle_mcp_plugin_id(plugin_id))
        co_return Result<void>{};
    {
        auto manager_locked = co_await take_mcp_lock(services.manager->mutex);
        if (!manager_locked)
            co_return std::unexpected(std::move(manager_locked).error());
        auto removed = co_await unregister_mcp_server(*services.manager, plugin_id);
        if (!removed)
            co_return std::unexpected(with_display_message(removed.error()));
    }
    co_return co_await purge_mcp_plugin_records(*services.storage, services.secrets, std::move(plugin_id), {});
}

boost::asio::awaitable<Result<void>> purge_mcp_plugin_records(storage::StorageEngine const& storage,
                                                              std::shared_ptr<SecretStore> secrets,
                                                              std::string plugin_id, std::vector<std::string> accounts)
{
    std::string const connector = "mcp:" + plugin_id;
    std::function<Result<std::vector<std::string>>(storage::Connection&)> query =
        [connector](storage::Connection& connection) -> Result<std::vector<std::string>> {
        json const params[] = {connector};
        auto rows = TRY(connection.query("SELECT id FROM connector_credentials WHERE connector = ?", params));
        std::vector<std::string> ids;
        for (auto const& row : rows)
            ids.push_back(TRY(row.text("id")));
        return ids;
    };
    auto ids = co_await storage.read<std::vector<std::string>>(std::move(query));
    if (!ids)
        co_return std::unexpected(with_display_message(ids.error()));
    for (auto& id : *ids)
        if (std::find(accounts.begin(), accounts.end(), id) == accounts.end())
            accounts.push_back(std::move(id));
    for (auto const& account : accounts) {
        auto remove = [&secrets, &account] { return secrets->delete_secret(account); };
        auto deleted = co_await run_blocking(storage.runtime(), std::move(remove));
        if (!deleted)
            co_return std::unexpected(with_display_message(deleted.error()));
    }
    auto remove_oauth = [&secrets, &plugin_id] {
        (void)secrets->delete_secret(mcp_oauth_account_name(plugin_id));
        (void)secrets->delete_secret(mcp_oauth_secret_account(plugin_id));
    };
    co_await run_blocking(storage.runtime(), std::move(remove_oauth));
    // One transaction: a row never stays behind without its credentials.
    std::vector<storage::SqlStatement> statements = {
        {"DELETE FROM connector_credentials WHERE connector = ?", {connector}},
        {"DELETE FROM mcp_oauth_credentials WHERE plugin_id = ?", {plugin_id}},
        {"DELETE FROM mcp_plugin_configs WHERE plugin_id = ?", {plugin_id}},
    };
    auto writer = storage.writer();
    auto written = co_await writer.exec_transaction(std::move(statements));
    if (!written)
        co_return std::unexpected(with_display_message(written.error()));
    co_return Result<void>{};
}

nlohmann::ordered_json playwright_plugin_state_json(PlaywrightPluginState const& state)
{
    static constexpr std::string_view texts[] = {"not_installed",     "starting", "connected",
                                                 "connection_failed", "disabled", "needs_reconnect"};
    nlohmann::ordered_json value;
    value["pluginId"] = "playwright";
    value["state"] = texts[static_cast<std::size_t>(state.state)];
    value["enabled"] = state.enabled;
    value["profileReady"] = state.profile_ready;
    return value;
}

boost::asio::awaitable<Result<PlaywrightPluginState>>
load_playwright_plugin_state(storage::StorageEngine const& storage, McpConnectionManager& manager,
                             std::filesystem::path profile_dir)
{
    struct StoredLaunch {
        std::string status;
        std::optional<std::string> command;
        std::vector<std::string> args;
    };
    std::function<Result<std::optional<StoredLaunch>>(storage::Connection&)> query =
        [](storage::Connection& connection) -> Result<std::optional<StoredLaunch>> {
        auto row = TRY(connection.query_row(
            "SELECT status, command, args_json FROM mcp_plugin_configs WHERE plugin_id = 'playwright'"));
        if (!row)
            return std::optional<StoredLaunch>();
        StoredLaunch launch{TRY(row->text("status")), TRY(row->optional_text("command")), {}};
        // Arguments that are not a list of texts are no managed launch: the state says reconnect.
        auto args = parse_json(row->text_if_present("args_json").value_or("")).value_or(json());
        if (args.is_array() && std::all_of(args.begin(), args.end(), [](json const& a) { return a.is_string(); }))
            launch.args = args.get<std::vector<std::string>>();
        return std::optional<StoredLaunch>(std::move(launch));
    };
    auto read = co_await storage.read<std::optional<StoredLaunch>>(std::move(query));
    if (!read)
        co_return std::unexpected(with_display_message(read.error()));
    auto names = co_await list_mcp_server_names(manager);
    PlaywrightPluginState state;
    state.enabled = std::find(names.begin(), names.end(), "playwright") != names.end();
    std::error_code error;
    state.profile_ready = std::filesystem::is_directory(profile_dir, error);
    if (!*read) {
        state.state = BrowserPluginState::NotInstalled;
    } else if (!is_managed_playwright_launch((*read)->command, (*read)->args, profile_dir)) {
        state.state = BrowserPluginState::NeedsReconnect;
    } else if ((*read)->status == "enabled") {
        state.state = state.enabled ? BrowserPluginState::Connected : BrowserPluginState::Starting;
    } else if ((*read)->status == "needs_config") {
        state.state = BrowserPluginState::ConnectionFailed;
    } else {
        state.state = BrowserPluginState::Disabled;
    }
    co_return state;
}

boost::asio::awaitable<McpImportResult<void>>
record_mcp_enable_failure(storage::StorageEngine const& storage, std::string plugin_id, McpImportFailure failure)
{
    std::function<Result<std::optional<std::string>>(storage::Connection&)> query =
        [plugin_id](storage::Connection& connection) -> Result<std::optional<std::string>> {
        json const params[] = {plugin_id};
        auto row = TRY(connection.query_row("SELECT status FROM mcp_plugin_configs WHERE plugin_id = ?", params));
        if (!row)
            return std::optional<std::string>();
        return std::optional<std::string>(TRY(row->text("status")));
    };
    auto status = co_await storage.read<std::optional<std::string>>(std::move(query));
    if (!status) {
        // As for a refused write: the record keeps no cause, the log ties it to the incident.
        auto refused = mcp_import_persistence_error();
        log::warn("tarvex::mcp", "MCP 配置读取失败",
                  {{"incidentId", refused.incident_id}, {"error", format_app_error(status.error())}});
        co_return std::unexpected(std::move(refused));
    }
    std::vector<storage::SqlStatement> statements;
    if (*status != "enabled")
        statements.push_back({"UPDATE mcp_plugin_configs\n"
                              "SET status = ?, tool_count = 0, last_error = ?, updated_at = datetime('now')\n"
                              "WHERE plugin_id = ?",
                              {failure.code == DesktopErrorCode::Mcp6001 ? "needs_config" : "failed",
                               mcp_import_last_error_json(failure), plugin_id}});
    statements.push_back({"INSERT INTO mcp_plugin_events (id, plugin_id, action, status, message, created_at)\n"
                          "VALUES (?, ?, 'enable', 'error', ?, datetime('now'))",
                          {failure.incident_id, plugin_id, mcp_import_event_message(failure)}});
    co_return co_await execute_mcp_import_write(storage, std::move(statements));
}

namespace {

// One candidate: its server configuration, discovery without the manager's mutex, then replace
// and activate (or roll back a replacement without tools) under it.
boost::asio::awaitable<Result<void>> reconnect_mcp_plugin(McpLifecycleServices const& services,
                                                              McpLaunchConfig const& candidate,
                                                              std::optional<ManagedNpxLaunch> const& launch)
{
    auto server_config = co_await build_mcp_connection_spec(*services.storage, services.secrets, candidate, launch);
    if (!server_config)
        co_return std::unexpected(std::move(server_config).error());
    auto& manager = *services.manager;
    std::shared_ptr<McpToolRegistryPort> registry;
    McpConnectionFactory factory;
    {
        auto locked = co_await take_mcp_lock(manager.mutex);
        if (!locked)
            co_return std::unexpected(std::move(locked).error());
        registry = manager.registry;
        factory = manager.factory;
    }
    auto discovered = co_await discover_mcp_tools(registry, factory, *server_config);
    if (!discovered)
        co_return std::unexpected(with_display_message(discovered.error()));
    auto locked = co_await take_mcp_lock(manager.mutex);
    if (!locked) {
        (void)co_await discovered->connection->close();
        co_return std::unexpected(std::move(locked).error());
    }
    auto staged = co_await replace_mcp_server(manager, std::move(*discovered), *server_config);
    if (!staged)
        co_return std::unexpected(with_display_message(staged.error()));
    if (staged->tool_count == 0) {
        auto rolled_back = co_await rollback_mcp_replacement(manager, std::move(*staged));
        if (!rolled_back)
            co_return std::unexpected(with_display_message(rolled_back.error()));
        co_return std::unexpected(AppError::validation(std::string(mcp_zero_tools_text)));
    }
    auto activated = co_await activate_mcp_connection(manager, std::move(*staged));
    if (!activated)
        co_return std::unexpected(with_display_message(activated.error()));
    co_return Result<void>{};
}

} // namespace

boost::asio::awaitable<Result<void>> auto_connect_mcp_plugins(McpLifecycleServices services,
                                                                  McpAutoConnectSteps steps)
{
    auto locked = co_await take_mcp_lock(*services.lifecycle_lock); // (1)
    if (!locked)
        co_return std::unexpected(std::move(locked).error());
    auto& storage = *services.storage;
    // What the calls of an earlier run met was the health of that run: such a row is enabled
    // again and connected with the others, as the user left it.
    auto reviving = execute_mcp_market_write(storage,
                                             "UPDATE mcp_plugin_configs SET status = 'enabled', last_error = NULL, "
                                             "updated_at = datetime('now') WHERE " + std::string(call_marked_rows),
                                             {});
    if (auto revived = co_await std::move(reviving); !revived)
        log::warn("tarvex::mcp", "MCP 插件状态写入失败", {{"error", revived.error().message()}});
    std::function<Result<std::vector<McpLaunchConfig>>(storage::Connection&)> query =
        [](storage::Connection& connection) -> Result<std::vector<McpLaunchConfig>> {
        auto rows = connection.query(candidates_query);
        if (!rows)
            return std::unexpected(with_display_message(rows.error()));
        // A row that does not read is left out and logged: it does not keep the others from connecting.
        return storage::map_rows_leaving_out_damaged(*rows, decode_mcp_launch_row,
                                                     {.target = "tarvex::mcp", .list = "MCP auto-connect candidates",
                                                      .id_column = "plugin_id"});
    };
    std::function<Result<Result<std::vector<McpLaunchConfig>>>(storage::Connection&)> wrapped =
        [query](storage::Connection& c) { return Result<Result<std::vector<McpLaunchConfig>>>(query(c)); };
    auto read = co_await storage.read<Result<std::vector<McpLaunchConfig>>>(std::move(wrapped));
    if (!read)
        co_return std::unexpected(with_display_message(read.error()));
    if (!*read)
        co_return std::unexpected(std::move(*read).error());
    auto const candidates = std::move(**read);

    std::optional<ManagedNpxLaunch> launch;
    if (steps.resolve_launch)
        launch = co_await steps.resolve_launch();
    auto profile = steps.profile_dir ? steps.profile_dir()
                                     : Result<std::filesystem::path>(
                                           std::unexpected(AppError::config("Tarvex 浏览器数据目录不可用: ")));
    if (!profile)
        co_return std::unexpected(std::move(profile).error());

    for (auto const& candidate : candidates) {
        if (candidate.plugin_id == "playwright" &&
            !is_managed_playwright_launch(candidate.command, candidate.args, *profile)) {
            std::string status = "needs_config";
            std::optional<std::string> outdated = "浏览器控制配置版本过旧，需要重新启动 Tarvex 专属 Chrome。";
            (void)co_await update_mcp_plugin_status(storage, candidate.plugin_id, std::move(status),
                                                    std::move(outdated), 0);
            continue;
        }
        auto reconnected = co_await reconnect_mcp_plugin(services, candidate, launch);
        if (reconnected)
            continue;
        auto failure = classify_mcp_enable_failure(reconnected.error().message());
        if (!failure.retryable) {
            std::string status = "needs_config";
            std::optional<std::string> last_error = reconnected.error().message();
            (void)co_await update_mcp_plugin_status(storage, candidate.plugin_id, std::move(status),
                                                    std::move(last_error), 0);
            record_mcp_market_event("auto_connect", candidate.plugin_id, "warn", "MCP 自动连接失败，请重新检查配置。");
        } else {
            (void)co_await record_mcp_enable_failure(storage, candidate.plugin_id, std::move(failure));
            record_mcp_market_event("auto_connect", candidate.plugin_id, "warn",
                                    "MCP 自动连接临时失败，将在下次启动时自动重试。");
        }
    }
    co_return Result<void>{};
}

namespace {

// The servers whose rows a call's failure marked "failed": only those does an answered call set
// back, never a row an enable marked. Read and changed under the lifecycle lock.
struct McpCallHealthMarks {
    std::set<std::string, std::less<>> marked;
};

// The row follows what the live connection of the name says now, so that news arriving late or
// out of order still leaves the row as the connection is; a server no longer live changes nothing.
boost::asio::awaitable<void> sync_mcp_call_health(AsyncMutex* lifecycle_lock,
                                                  std::shared_ptr<storage::StorageEngine> storage,
                                                  std::weak_ptr<McpConnectionManager> weak_manager,
                                                  std::shared_ptr<McpCallHealthMarks> marks, std::string server_name)
{
    // The lock keeps enable and disable out, whose own writes of the row come after or before.
    auto locked = co_await take_mcp_lock(*lifecycle_lock);
    if (!locked)
        co_return;
    auto manager = weak_manager.lock();
    if (!manager)
        co_return;
    std::shared_ptr<McpConnection> connection;
    {
        auto guard = co_await manager->connections->lock.lock_shared();
        if (!guard)
            co_return;
        if (auto found = manager->connections->connections.find(server_name);
            found != manager->connections->connections.end())
            connection = found->second;
    }
    if (!connection)
        co_return;
    auto const lost = connection->lost_reason();
    if (!lost && !marks->marked.contains(server_name))
        co_return;
    // An enabled row becomes "failed" with what the calls met; a row marked so goes back to
    // "enabled" with its tools once a call is answered. Other states are the lifecycle's.
    std::string sql = "UPDATE mcp_plugin_configs SET status = 'enabled', last_error = NULL, "
                      "updated_at = datetime('now') WHERE server_name = ? AND " + std::string(call_marked_rows);
    std::vector<nlohmann::json> params{server_name};
    if (lost) {
        sql = "UPDATE mcp_plugin_configs SET status = 'failed', last_error = ?, updated_at = datetime('now') "
              "WHERE server_name = ? AND status = 'enabled'";
        params.insert(params.begin(), *lost);
    }
    auto writing = execute_mcp_market_write(*storage, std::move(sql), std::move(params));
    auto written = co_await std::move(writing);
    if (!written) {
        log::warn("tarvex::mcp", "MCP 插件状态写入失败", {{"server", server_name}, {"error", written.error().message()}});
        co_return;
    }
    if (lost)
        marks->marked.insert(server_name);
    else
        marks->marked.erase(server_name);
}

} // namespace

void follow_mcp_call_health(McpLifecycleServices services)
{
    if (!services.manager || !services.storage || services.lifecycle_lock == nullptr)
        return;
    auto marks = std::make_shared<McpCallHealthMarks>();
    std::weak_ptr<McpConnectionManager> weak_manager = services.manager;
    // The write waits for the lifecycle lock, which an enable holds while it waits for running
    // calls: the news is taken on a task of its own, never inside the call.
    services.manager->health->listen([lock = services.lifecycle_lock, storage = services.storage, weak_manager,
                                      marks](std::string const& server_name) {
        boost::asio::co_spawn(storage->runtime().io(),
                              sync_mcp_call_health(lock, storage, weak_manager, marks, server_name),
                              boost::asio::detached);
    });
}

} // namespace tarvex::mcp
