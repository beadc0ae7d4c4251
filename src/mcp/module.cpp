#include "mcp/module.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "mcp/commands/mcp_oauth_commands.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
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
};

} // namespace

dispatch::AreaModule module() { return {"mcp", commands::mcp_oauth_commands(), phases, &end_mcp_servers_at_exit}; }

} // namespace tarvex::mcp
