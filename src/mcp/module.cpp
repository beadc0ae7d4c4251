#include "mcp/module.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "mcp/commands/mcp_config_commands.hpp"
#include "mcp/import/mcp_config_import_service.hpp"
#include "mcp/import/mcp_import_persistence.hpp"
#include "mcp/install_tools/mcp_install_tools.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "mcp/market/mcp_child_launch.hpp"
#include "mcp/market/mcp_market.hpp"
#include "mcp/oauth/mcp_secret_store.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell/app_handle.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::mcp {

namespace {

// The manager over the program's tool registry and the stateless secret store; both become
// managed state ("manager", "secretStore") at the hand-over.
boost::asio::awaitable<Result<void>> mcp_manager(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    auto registry = app.state().get<tools::ToolRegistry>();
    if (!registry)
        co_return std::unexpected(AppError::internal("no tool registry"));
    auto system_store = app.state().get<platform::CredentialStore>();
    if (!system_store)
        co_return std::unexpected(AppError::internal("no credential store"));
    std::shared_ptr<SecretStore> secret_store = std::make_shared<McpCredentialStore>(std::move(system_store));
    if (!context.handover.manage<SecretStore>(std::move(secret_store)))
        log::error("tarvex", "managed state registered twice", {{"state", "McpCredentialStore"}});
    if (!context.handover.manage(make_mcp_connection_manager(app.runtime(), std::move(registry))))
        log::error("tarvex", "managed state registered twice", {{"state", "McpConnectionManager"}});
    log::info("tarvex", "MCP Manager 已注入 AppState", {{"operation", "desktop.startup.mcp_manager"}});
    co_return Result<void>{};
}

// The managed runtime's launch, or none when it cannot be had.
boost::asio::awaitable<std::shared_ptr<ManagedNpxLaunch const>> managed_launch_of(std::weak_ptr<shell::AppHandle> weak)
{
    auto app = weak.lock();
    if (!app)
        co_return nullptr;
    auto resolved = co_await resolve_managed_npx(*app);
    if (!resolved)
        co_return nullptr;
    co_return std::make_shared<ManagedNpxLaunch const>(std::move(*resolved));
}

// The one import service ("service" of the import commands and the install tools), then the
// sweep of credentials a crashed import left behind. A failed sweep does not stop start-up.
boost::asio::awaitable<Result<void>> mcp_credential_cleanup(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    auto service = std::make_shared<McpConfigImportService>(app.runtime(), context.storage,
                                                            context.handover.get<McpConnectionManager>(),
                                                            context.handover.get<SecretStore>());
    service->use_lifecycle_lock(mcp_lifecycle_lock(app));
    service->managed_launch = [weak = std::weak_ptr<shell::AppHandle>(context.app)] { return managed_launch_of(weak); };
    if (!app.state().manage(service))
        log::error("tarvex", "managed state registered twice", {{"state", "McpConfigImportService"}});
    auto cleaned = co_await clean_orphaned_import_credentials(*service);
    if (!cleaned) {
        auto const& failure = cleaned.error();
        log::warn("tarvex", "MCP 临时凭证清理未完成",
                  {{"code", desktop_error_code_text(failure.code)},
                   {"stage", failure.stage},
                   {"kind", failure.kind},
                   {"incident_id", failure.incident_id}});
    } else if (*cleaned > 0) {
        log::info("tarvex", "已清理崩溃遗留的 MCP 临时凭证", {{"removed_count", *cleaned}});
    }
    co_return Result<void>{};
}

// The agent install tools; a failed registration is logged and start-up goes on.
boost::asio::awaitable<Result<void>> mcp_install_tools(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    auto registry = app.state().get<tools::ToolRegistry>();
    auto service = app.state().get<McpConfigImportService>();
    Result<void> registered = std::unexpected(AppError::internal("no tool registry or import service"));
    if (registry && service)
        registered = co_await register_mcp_install_tools(*registry, service);
    if (registered)
        log::info("tarvex", "标准 MCP 安装工具已注册（install_catalog + install_config）");
    else
        log::error("tarvex", "标准 MCP 安装工具注册失败",
                   {{"phase", "desktop.startup.mcp_install_tools"}, {"error", format_app_error(registered.error())}});
    co_return Result<void>{};
}

// Exit waits at most this long for the server trees to end.
constexpr std::chrono::seconds tree_end_at_exit{5};

// No server outlives the program: every tree the manager started is ended without waiting for
// a lock, a running tool call or a discovery.
void end_mcp_servers_at_exit(shell::AppHandle& app)
{
    if (auto manager = app.state().get<McpConnectionManager>())
        manager->tracker->end_all_trees(app.runtime(), tree_end_at_exit);
}

constexpr dispatch::StartupPhase phases[] = {
    {"mcp_manager", dispatch::StartupStep::McpManager, 0, &mcp_manager},
    {"mcp_credential_cleanup", dispatch::StartupStep::McpCredentialCleanup, 0, &mcp_credential_cleanup},
    {"mcp_install_tools", dispatch::StartupStep::McpInstallTools, 0, &mcp_install_tools},
};

} // namespace

dispatch::AreaModule module() { return {"mcp", commands::mcp_config_commands(), phases, &end_mcp_servers_at_exit}; }

} // namespace tarvex::mcp
