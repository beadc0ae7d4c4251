#include "mcp/module.hpp"

#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "mcp/commands/browser_chrome_commands.hpp"
#include "mcp/commands/mcp_config_commands.hpp"
#include "mcp/commands/mcp_market_commands.hpp"
#include "mcp/commands/mcp_oauth_commands.hpp"
#include "mcp/commands/mcp_plugin_commands.hpp"
#include "mcp/import/mcp_config_import_service.hpp"
#include "mcp/import/mcp_import_persistence.hpp"
#include "mcp/install_tools/mcp_install_tools.hpp"
#include "mcp/launch/mcp_child_launch.hpp"
#include "mcp/lifecycle/legacy_registrations.hpp"
#include "mcp/lifecycle/mcp_lifecycle_lock.hpp"
#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "mcp/oauth/mcp_secret_store.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell/app_handle.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::mcp {

namespace {

// The lifecycle lock, then the manager over the program's tool registry and the stateless
// secret store; both become managed state ("manager", "secretStore") at the hand-over.
boost::asio::awaitable<Result<void>> mcp_manager(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    if (!app.state().manage(std::make_shared<McpLifecycleLock>(app.runtime())))
        log::error("tarvex", "managed state registered twice", {{"state", "McpLifecycleLock"}});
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

// The managed runtime's launch for the pass, or none (also once the program is leaving).
boost::asio::awaitable<std::optional<ManagedNpxLaunch>> resolve_launch_of(std::weak_ptr<shell::AppHandle> weak)
{
    auto app = weak.lock();
    if (!app)
        co_return std::nullopt;
    auto resolved = co_await resolve_managed_npx(*app);
    if (!resolved)
        co_return std::nullopt;
    co_return std::move(*resolved);
}

// The pass of this start, on its own task; its failure is logged without its text.
boost::asio::awaitable<void> run_mcp_auto_connect(std::weak_ptr<shell::AppHandle> weak, McpLifecycleServices services)
{
    McpAutoConnectSteps steps;
    steps.resolve_launch = [weak]() -> boost::asio::awaitable<std::optional<ManagedNpxLaunch>> {
        return resolve_launch_of(weak);
    };
    steps.profile_dir = [weak]() -> Result<std::filesystem::path> {
        auto app = weak.lock();
        if (!app)
            return std::unexpected(AppError::config("Tarvex 浏览器数据目录不可用: 程序正在退出"));
        return resolve_playwright_profile_dir(*app);
    };
    auto passed = co_await auto_connect_mcp_plugins(std::move(services), std::move(steps));
    if (!passed)
        log::warn("tarvex", "MCP 自动连接检查失败",
                  {{"operation", "desktop.startup.mcp_auto_connect"}, {"source_kind", "mcpConnection"}});
}

// Spawned at the hand-over and never awaited: the window does not wait for reconnections, and
// exit does not wait for the pass (the exit hook ends every server tree it started).
boost::asio::awaitable<Result<void>> mcp_auto_connect(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    auto manager = context.handover.get<McpConnectionManager>();
    auto secrets = context.handover.get<SecretStore>();
    auto lock = app.state().get<McpLifecycleLock>();
    if (!manager || !secrets || !lock || !context.storage) {
        log::warn("tarvex", "MCP 自动连接检查失败",
                  {{"operation", "desktop.startup.mcp_auto_connect"}, {"source_kind", "mcpConnection"}});
        co_return Result<void>{};
    }
    McpLifecycleServices services{&lock->mutex, context.storage, std::move(secrets), std::move(manager)};
    follow_mcp_call_health(services);
    boost::asio::co_spawn(app.runtime().io(),
                          run_mcp_auto_connect(std::weak_ptr<shell::AppHandle>(context.app), std::move(services)),
                          [](std::exception_ptr thrown) {
                              if (thrown)
                                  log::error("tarvex", "MCP 自动连接任务异常结束",
                                             {{"operation", "desktop.startup.mcp_auto_connect"}});
                          });
    co_return Result<void>{};
}

// The same launch, shared by the import service's servers.
boost::asio::awaitable<std::shared_ptr<ManagedNpxLaunch const>> managed_launch_of(std::weak_ptr<shell::AppHandle> weak)
{
    auto launch = co_await resolve_launch_of(std::move(weak));
    if (!launch)
        co_return nullptr;
    co_return std::make_shared<ManagedNpxLaunch const>(std::move(*launch));
}

// The one import service ("service" of the import commands and the install tools), then the
// sweep of credentials a crashed import left behind. A failed sweep does not stop start-up.
boost::asio::awaitable<Result<void>> mcp_credential_cleanup(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    auto service = std::make_shared<McpConfigImportService>(app.runtime(), context.storage,
                                                            context.handover.get<McpConnectionManager>(),
                                                            context.handover.get<SecretStore>());
    if (auto lock = app.state().get<McpLifecycleLock>())
        service->use_lifecycle_lock(lock->mutex);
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
    {"mcp_manager", &mcp_manager},
    {"mcp_auto_connect", &mcp_auto_connect},
    {"mcp_credential_cleanup", &mcp_credential_cleanup},
    {"mcp_install_tools", &mcp_install_tools},
};

// The area's commands as one table.
std::span<dispatch::CommandEntry const> mcp_commands()
{
    static std::vector<dispatch::CommandEntry> const all = [] {
        std::vector<dispatch::CommandEntry> entries;
        for (auto part : {commands::mcp_oauth_commands(), commands::mcp_plugin_commands(), commands::mcp_config_commands(),
                          commands::mcp_market_commands(), commands::browser_chrome_commands()})
            entries.insert(entries.end(), part.begin(), part.end());
        return entries;
    }();
    return all;
}

} // namespace

dispatch::AreaModule module()
{
    return {"mcp", mcp_commands(), phases, &end_mcp_servers_at_exit, nullptr, mcp_migration_hooks()};
}

} // namespace tarvex::mcp
