#include "memory/module.hpp"

#include "core/log.hpp"
#include "memory/commands/memory_entry_commands.hpp"
#include "memory/memory_core.hpp"
#include "memory/memory_tools.hpp"
#include "llm/llm_client.hpp"
#include "platform/shell/app_handle.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::memory {

namespace {

// One MemoryCore for the process, so every memory writer meets the same write_lock; it is built
// after the model client, which it is given. It cannot fail.
boost::asio::awaitable<Result<void>> build_memory_core(dispatch::StartupContext& context)
{
    auto& state = context.app->state();
    auto core = std::make_shared<MemoryCore>(context.storage);
    core->attach_llm_client(state.get<llm::LlmClient>());
    if (!state.manage(core))
        log::error("tarvex", "managed state registered twice", {{"state", "MemoryCore"}});
    log::info("tarvex", "记忆核心已就绪并注入应用状态", {{"operation", "desktop.startup.memory_v2"}});
    co_return Result<void>{};
}

// The agent's memory tools. Without them agents only lose the memory, so a failure is logged
// and start-up goes on; success logs nothing.
boost::asio::awaitable<Result<void>> register_memory_tools(dispatch::StartupContext& context)
{
    auto& state = context.app->state();
    auto registry = state.get<tools::ToolRegistry>();
    auto core = state.get<MemoryCore>();
    Result<void> registered = std::unexpected(AppError::internal("memory tools need the tool registry and the memory core"));
    if (registry && core)
        registered = co_await build_memory_tool_definitions(*registry, core);
    if (!registered)
        log::warn("tarvex", "memory/session_search 工具注册失败",
                  {{"operation", "desktop.startup.memory_tools"},
                   {"error_category", std::string(app_error_kind_name(registered.error()))}});
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"memory_v2", dispatch::StartupStep::MemoryV2, 0, &build_memory_core},
    {"memory_tools", dispatch::StartupStep::MemoryTools, 0, &register_memory_tools},
};

} // namespace

dispatch::AreaModule module() { return {"memory", commands::memory_commands(), phases}; }

} // namespace tarvex::memory
