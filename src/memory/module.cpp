#include "memory/module.hpp"

#include "core/log.hpp"
#include "memory/commands/memory_entry_commands.hpp"
#include "memory/memory_core.hpp"
#include "llm/llm_client.hpp"
#include "platform/shell/app_handle.hpp"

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

constexpr dispatch::StartupPhase phases[] = {
    {"memory_v2", dispatch::StartupStep::MemoryV2, 0, &build_memory_core},
};

} // namespace

dispatch::AreaModule module() { return {"memory", commands::memory_entry_commands(), phases}; }

} // namespace tarvex::memory
