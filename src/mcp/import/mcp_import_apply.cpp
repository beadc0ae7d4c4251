#include "mcp/import/mcp_import_apply.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/import/existing_mcp_config.hpp"
#include "mcp/import/mcp_enable_failure.hpp"
#include "mcp/import/mcp_import_persistence.hpp"
#include "mcp/launch/mcp_child_launch.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"

namespace tarvex::mcp {

namespace {

namespace asio = boost::asio;

McpImportFailure credential_missing_error()
{
    return new_mcp_import_error(DesktopErrorCode::Mcp6001, "configuration", "credential_missing", false);
}

// Steps 13 to 17: the manager's lock is held from the replacement through the activation or the
// restore, and released before the superseded credentials are purged.
asio::awaitable<McpServerApplyResult> replace_and_activate(McpConfigImportService& service,
                                                           ValidatedMcpServer const& server, McpCredentialIds ids,
                                                           std::optional<ExistingMcpPluginConfig> const& previous,
                                                           McpServerConfig config, McpPreparedConnection prepared)
{
    auto& manager = *service.manager();
    auto const refs = collect_credential_refs(ids);
    auto locked = co_await manager.mutex.lock();
    if (!locked)
        co_return co_await settle_failed_connection(service, server, std::move(ids), previous,
                                                    classify_mcp_enable_failure(format_app_error(locked.error())));
    auto guard = std::move(*locked);
    auto replaced = co_await replace_mcp_server(manager, std::move(prepared), config);
    if (!replaced) {
        guard.unlock();
        co_return co_await settle_failed_connection(service, server, std::move(ids), previous,
                                                    classify_mcp_enable_failure(format_app_error(replaced.error())));
    }
    auto staged = std::move(*replaced);
    auto const tool_count = staged.tool_count;
    auto written = co_await persist_imported_mcp_servers(*service.storage(), "enabled", std::nullopt, server, refs,
                                                         tool_count);
    if (!written) {
        auto rolled_back = co_await rollback_mcp_replacement(manager, std::move(staged));
        (void)rolled_back; // its failure is never shown
        guard.unlock();
        co_await rollback_staged_credentials(service, std::move(ids));
        co_return mcp_import_failed_result(server.plugin_id, std::move(written).error());
    }
    auto activated = co_await activate_mcp_connection(manager, std::move(staged));
    if (!activated) {
        auto failure = classify_mcp_enable_failure(format_app_error(activated.error()));
        auto restored = co_await execute_mcp_import_write(*service.storage(),
                                                          build_restore_statements(server.plugin_id, ids, previous));
        guard.unlock();
        // A failed restore leaves the row enabled with the new configuration, which references
        // the new credentials: they stay, so that row never points at missing secrets.
        if (!restored)
            co_return mcp_import_failed_result(server.plugin_id, std::move(restored).error());
        co_await rollback_staged_credentials(service, std::move(ids));
        co_return mcp_import_failed_result(server.plugin_id, std::move(failure));
    }
    guard.unlock();
    co_await purge_superseded_credentials(service, previous, refs);
    co_return McpServerApplyResult{server.plugin_id, McpServerApplyStatus::Enabled, tool_count, std::nullopt};
}

asio::awaitable<std::vector<McpServerApplyResult>> run_import_apply_task(std::shared_ptr<McpConfigImportService> service,
                                                                        std::vector<ValidatedMcpServer> servers)
{
    std::shared_ptr<ManagedNpxLaunch const> launch;
    if (service->managed_launch)
        launch = co_await service->managed_launch();
    std::vector<McpServerApplyResult> results;
    results.reserve(servers.size());
    for (auto const& server : servers) {
        auto result = co_await apply_mcp_config_import(*service, server, launch.get());
        results.push_back(std::move(result));
    }
    co_return results;
}

} // namespace

asio::awaitable<McpServerApplyResult> apply_mcp_config_import(McpConfigImportService& service,
                                                              ValidatedMcpServer const& server,
                                                              ManagedNpxLaunch const* launch)
{
    auto const unchanged = [&server](std::optional<ExistingMcpPluginConfig> const& existing) {
        return existing && existing->launch_fingerprint == server.launch_fingerprint && existing->status == "enabled";
    };
    // The secrets go to the credential store before the lifecycle lock, under ids that nothing
    // names yet: a store that does not answer holds this apply, never a plugin change or the
    // market's list. A configuration found unchanged writes none.
    auto const pairs = collect_literal_secrets(server);
    auto ids = allocate_import_credential_ids(pairs);
    bool stored_early = false;
    if (!ids.empty()) {
        auto seen = co_await load_existing_mcp_configs(service.storage(), server.plugin_id);
        if (!seen || !unchanged(*seen)) {
            auto stored = co_await store_import_credentials(service, pairs, ids);
            if (!stored)
                co_return mcp_import_failed_result(server.plugin_id, std::move(stored).error());
            stored_early = true;
        }
    }

    auto lifecycle = co_await service.lifecycle_lock().lock();
    if (!lifecycle) {
        if (stored_early)
            co_await rollback_staged_credentials(service, std::move(ids));
        co_return mcp_import_failed_result(server.plugin_id,
                                           new_mcp_import_error(DesktopErrorCode::Mcp6003, "apply", "apply_task_failed", true));
    }
    auto held = std::move(*lifecycle);

    auto loaded = co_await load_existing_mcp_configs(service.storage(), server.plugin_id);
    if (!loaded) {
        held.unlock();
        if (stored_early)
            co_await rollback_staged_credentials(service, std::move(ids));
        co_return mcp_import_failed_result(server.plugin_id, std::move(loaded).error());
    }
    auto const previous = std::move(*loaded);

    // Unchanged and enabled: nothing is written and nothing connected.
    if (unchanged(previous)) {
        std::vector<std::string> live;
        if (auto const& manager = service.manager()) {
            auto locked = co_await manager->mutex.lock();
            if (locked)
                live = co_await list_mcp_server_names(*manager);
        }
        bool const connected = std::find(live.begin(), live.end(), server.server_name) != live.end();
        std::optional<McpImportFailure> failure;
        if (!connected)
            failure = new_mcp_import_error(DesktopErrorCode::Mcp6002, "runtime_connection", "not_connected", true);
        if (stored_early) {
            // Another apply made it so meanwhile: the copies written above are nobody's.
            held.unlock();
            co_await rollback_staged_credentials(service, std::move(ids));
        }
        co_return McpServerApplyResult{server.plugin_id, McpServerApplyStatus::Enabled, previous->tool_count,
                                       std::move(failure)};
    }

    if (!stored_early) {
        // Changed since the look before the lock: written under it, as a rare race allows.
        auto stored = co_await store_import_credentials(service, pairs, ids);
        if (!stored)
            co_return mcp_import_failed_result(server.plugin_id, std::move(stored).error());
    }
    auto const refs = collect_credential_refs(ids);

    if (server.disabled) {
        auto written = co_await persist_imported_mcp_servers(*service.storage(), "draft", std::nullopt, server, refs, 0);
        co_return co_await finish_inactive_import(service, server, std::move(ids), previous, std::move(written),
                                                  McpServerApplyStatus::Draft, std::nullopt);
    }
    if (!server.credential_names.empty()) {
        auto failure = credential_missing_error();
        if (mcp_config_row_is_enabled(previous)) {
            co_await rollback_staged_credentials(service, std::move(ids));
            auto recorded = co_await record_mcp_import_failure(*service.storage(), server.plugin_id, failure);
            (void)recorded;
            co_return McpServerApplyResult{server.plugin_id, McpServerApplyStatus::Enabled, previous->tool_count,
                                           std::move(failure)};
        }
        auto written = co_await persist_imported_mcp_servers(*service.storage(), "needs_config", failure, server, refs, 0);
        co_return co_await finish_inactive_import(service, server, std::move(ids), previous, std::move(written),
                                                  McpServerApplyStatus::NeedsConfig, std::move(failure));
    }

    auto config = build_imported_server_config(server);
    // The server runs on the managed Node runtime, as every other MCP launch does.
    auto fitted = prepare_mcp_child_launch(config, launch);
    if (!fitted)
        co_return co_await settle_failed_connection(service, server, std::move(ids), previous,
                                                    classify_mcp_enable_failure(fitted.error().message()));
    auto const& manager = service.manager();
    if (!manager)
        co_return co_await settle_failed_connection(service, server, std::move(ids), previous,
                                                    classify_mcp_enable_failure("MCP manager unavailable"));
    std::shared_ptr<McpToolRegistryPort> registry;
    McpConnectionFactory factory;
    {
        auto locked = co_await manager->mutex.lock();
        if (locked) {
            registry = manager->registry;
            factory = manager->factory;
        }
    }
    auto discovered = co_await discover_mcp_tools(registry, factory, config);
    if (!discovered)
        co_return co_await settle_failed_connection(service, server, std::move(ids), previous,
                                                    classify_mcp_enable_failure(format_app_error(discovered.error())));
    auto prepared = std::move(*discovered);
    if (prepared.tools.empty()) {
        if (prepared.connection) {
            auto closed = co_await prepared.connection->close();
            (void)closed;
        }
        co_return co_await settle_failed_connection(
            service, server, std::move(ids), previous,
            new_mcp_import_error(DesktopErrorCode::Mcp6003, "tools_list", "zero_tools", false));
    }
    co_return co_await replace_and_activate(service, server, std::move(ids), previous, std::move(config),
                                            std::move(prepared));
}

asio::awaitable<McpImportResult<std::vector<McpServerApplyResult>>>
apply_pending_import(std::shared_ptr<McpConfigImportService> service, std::optional<PendingMcpConfigImport> pending)
{
    if (!pending)
        co_return std::unexpected(mcp_import_validation_error("preview_missing_or_consumed"));
    if (service->now() >= pending->expires_at)
        co_return std::unexpected(mcp_import_validation_error("preview_expired"));
    // A task of its own: an abandoned call does not stop the apply, and a task that dies is told
    // apart from the servers' own failures.
    auto executor = co_await asio::this_coro::executor;
    auto task = run_import_apply_task(service, std::move(pending->servers));
    auto [failure, results] = co_await asio::co_spawn(executor, std::move(task), asio::as_tuple(asio::use_awaitable));
    if (failure)
        co_return std::unexpected(new_mcp_import_error(DesktopErrorCode::Mcp6003, "apply", "apply_task_failed", true));
    co_return std::move(results);
}

asio::awaitable<McpImportResult<std::vector<McpServerApplyResult>>>
apply_import_preview(std::shared_ptr<McpConfigImportService> service, std::string preview_id)
{
    auto pending = co_await take_pending_mcp_import(*service, std::move(preview_id));
    co_return co_await apply_pending_import(std::move(service), std::move(pending));
}

} // namespace tarvex::mcp
