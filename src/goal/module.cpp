#include "goal/module.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "goal/ask_user_tool.hpp"
#include "platform/shell/app_handle.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::goal {

namespace {

constexpr std::string_view startup_target = "tarvex";

// The clarification tool is the first of the built-in tools: it registers just before the tools
// area's own. A failure only leaves chat without tool calling, so start-up goes on.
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

constexpr dispatch::StartupPhase phases[] = {
    {"builtin_tools", dispatch::StartupStep::BuiltinTools, 0, &ask_user_tool},
};

} // namespace

dispatch::AreaModule module() { return {"goal", {}, phases}; }

} // namespace tarvex::goal
