#include "tools/module.hpp"

#include "tools/commands/capability_node_commands.hpp"
#include "core/async.hpp"
#include "platform/shell/app_handle.hpp"
#include "auth/cloud_session.hpp"
#include "config/settings_store.hpp"
#include "tools/builtins/internet_search.hpp"
#include "tools/builtins/node_tools.hpp"
#include "storage/storage.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::tools {

namespace {

constexpr std::string_view startup_target = "tarvex";

// Capabilities that earlier runs stored come back as unavailable until their tools register
// again; a failed restore starts with an empty catalogue. The snapshots of this start-up are
// held from here and written together at the hand-over (capability_snapshots).
asio::awaitable<Result<void>> capability_catalog(dispatch::StartupContext& context)
{
    auto registry = std::make_shared<ToolRegistry>();
    registry->catalog().hold_snapshot_writes();
    auto restored = co_await registry->restore_capability_snapshots(context.storage);
    if (restored) {
        log::info(startup_target, "工具能力快照已恢复",
                  {{"restored", *restored}, {"operation", "desktop.startup.capability_catalog"}});
    } else {
        log::warn(startup_target, "工具能力快照恢复失败，继续使用本次运行时注册",
                  {{"error", log::Formatted{format_app_error(restored.error())}},
                   {"operation", "desktop.startup.capability_catalog"}});
    }
    if (!context.app->state().manage(registry))
        log::error(startup_target, "managed state registered twice", {{"state", "ToolRegistry"}});
    co_return Result<void>{};
}

void log_builtin_registration_failure()
{
    log::error(startup_target, "内置工具注册失败——chat 的 tool calling 将禁用",
               {{"operation", "desktop.startup.builtin_tools"}, {"source_kind", "toolRegistration"}});
}

// The host's own agent tools, each after the one before it succeeded (the start-up table puts
// the goal area's ask_user between list_nodes and the rest); a failure only leaves chat without
// tool calling, so start-up goes on.
asio::awaitable<Result<void>> node_list_tool(dispatch::StartupContext& context)
{
    auto registry = context.app->state().get<ToolRegistry>();
    if (!registry) {
        log_builtin_registration_failure();
        co_return Result<void>{};
    }
    auto registered = co_await registry->register_legacy_tool(list_nodes_tool_definition());
    if (!registered)
        log_builtin_registration_failure();
    co_return Result<void>{};
}

asio::awaitable<Result<void>> builtin_tools(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    auto registry = app.state().get<ToolRegistry>();
    auto settings = app.state().get<config::SettingsStore>();
    if (!registry || !settings || !context.storage) {
        log_builtin_registration_failure();
        co_return Result<void>{};
    }
    auto search_settings = build_internet_search_settings(settings->read_app_settings());
    search_settings.session = auth::cloud_session_for(app);

    std::vector<RegisteredTool> tools;
    tools.push_back(create_rule_tool_definition(context.storage->writer()));
    tools.push_back(internet_search_tool_definition(app.runtime(), std::move(search_settings)));
    for (auto& tool : tools) {
        auto registered = co_await registry->register_legacy_tool(std::move(tool));
        if (!registered) {
            log_builtin_registration_failure();
            co_return Result<void>{};
        }
    }
    log::info(startup_target, "内置工具已注册（list_nodes + create_rule + internet_search）",
              {{"tool_count", registry->list_tools().size()}});
    co_return Result<void>{};
}

// Every registration of start-up has run: the snapshots held since capability_catalog are
// written in one job rather than committed one by one. A failed write leaves the catalogue as it
// is, so start-up goes on.
asio::awaitable<Result<void>> capability_snapshots(dispatch::StartupContext& context)
{
    auto registry = context.app->state().get<ToolRegistry>();
    if (!registry)
        co_return Result<void>{};
    auto written = co_await registry->catalog().release_snapshot_writes();
    if (!written)
        log::warn(startup_target, "工具能力快照写入失败",
                  {{"error", log::Formatted{format_app_error(written.error())}},
                   {"operation", "desktop.startup.capability_snapshots"}});
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"capability_catalog", &capability_catalog},
    {"list_nodes_tool", &node_list_tool},
    {"builtin_tools", &builtin_tools},
    {"capability_snapshots", &capability_snapshots},
};

} // namespace

dispatch::AreaModule module() { return {"tools", commands::capability_node_commands(), phases}; }

} // namespace tarvex::tools
