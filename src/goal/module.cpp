#include "goal/module.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "goal/approvals.hpp"
#include "goal/ask_user_tool.hpp"
#include "goal/commands/goal_commands.hpp"
#include "goal/goal_tools.hpp"
#include "platform/shell/app_handle.hpp"
#include "storage/storage.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::goal {

namespace {

constexpr std::string_view startup_target = "tarvex";

// The clarification tool, one of the built-in tools. A failure only leaves chat without tool
// calling, so start-up goes on.
asio::awaitable<Result<void>> ask_user_tool(dispatch::StartupContext& context)
{
    auto registry = context.app->state().get<tools::ToolRegistry>();
    Result<void> registered = std::unexpected(AppError::internal("no tool registry"));
    if (registry)
        registered = co_await registry->register_legacy_tool(ask_user_tool_definition());
    if (!registered) {
        log::error(startup_target, "内置工具注册失败——chat 的 tool calling 将禁用",
                   {{"operation", "desktop.startup.builtin_tools"}, {"source_kind", "toolRegistration"}});
    }
    co_return Result<void>{};
}

// The registry of pending approvals starts empty and lives as long as the process.
asio::awaitable<Result<void>> approvals(dispatch::StartupContext& context)
{
    if (!context.app->state().manage(std::make_shared<ApprovalsRegistry>(context.app->runtime())))
        log::error(startup_target, "managed state registered twice", {{"state", "ApprovalsRegistry"}});
    co_return Result<void>{};
}

// The agent's goal tools, in order, each only after the one before registered. A failure leaves
// the later tools out; the goal commands still work, so start-up goes on.
asio::awaitable<Result<void>> goal_tools(dispatch::StartupContext& context)
{
    auto registry = context.app->state().get<tools::ToolRegistry>();
    Result<void> registered = std::unexpected(AppError::internal("no tool registry"));
    if (registry && context.storage) {
        std::shared_ptr<storage::StorageEngine const> storage = context.storage;
        using Build = tools::RegisteredTool (*)(std::shared_ptr<storage::StorageEngine const>);
        constexpr Build builders[] = {&goal_update_progress_tool_definition, &goal_complete_tool_definition,
                                      &goal_block_tool_definition};
        for (auto build : builders) {
            auto tool = build(storage);
            registered = co_await registry->register_legacy_tool(std::move(tool));
            if (!registered)
                break;
        }
    }
    if (!registered) {
        log::warn(startup_target, "Goal 工具注册失败——/goal 仍可创建目标，但 agent 无法自动更新状态",
                  {{"operation", "desktop.startup.goal_tools"}, {"source_kind", "toolRegistration"}});
    } else {
        log::info(startup_target, "Goal 工具已注册（goal_update_progress + goal_complete + goal_block）");
    }
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"ask_user_tool", &ask_user_tool},
    {"approvals", &approvals},
    {"goal_tools", &goal_tools},
};

} // namespace

dispatch::AreaModule module() { return {"goal", commands::goal_commands(), phases}; }

} // namespace tarvex::goal
