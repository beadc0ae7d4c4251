#include "tool_plugins/module.hpp"

#include "core/async.hpp"
#include "platform/shell/app_handle.hpp"
#include "project_context/project_permissions.hpp"
#include "storage/storage.hpp"
#include "tool_plugins/commands/tool_plugin_commands.hpp"
#include "tool_plugins/definitions.hpp"

namespace tarvex::tool_plugins {

namespace {

constexpr std::string_view startup_target = "tarvex";

// A failed registration leaves the local document tools unavailable; start-up goes on.
asio::awaitable<Result<void>> register_tool_plugins(dispatch::StartupContext& context)
{
    auto registry = context.app->state().get<tools::ToolRegistry>();
    auto projects = context.handover.get<project_context::LocalProjectPermissionState>();
    Result<void> registered = std::unexpected(AppError::internal("tool registry or project permission state missing"));
    if (registry && projects) {
        ToolPluginContext plugins{context.app, std::move(projects), {}};
        registered = co_await tool_plugin_definitions(*registry, std::move(plugins), context.storage);
    }
    if (registered)
        log::info(startup_target, "工具插件能力已注册（doc-ai + artifact store）");
    else
        log::warn(startup_target, "工具插件能力注册失败——本机文档工具将不可用",
                  {{"operation", "desktop.startup.tool_plugins"}, {"source_kind", "toolRegistration"}});
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"tool_plugins", &register_tool_plugins},
};

} // namespace

dispatch::AreaModule module() { return {"tool_plugins", commands::tool_plugin_commands(), phases}; }

} // namespace tarvex::tool_plugins
