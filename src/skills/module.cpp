#include "skills/module.hpp"

#include "config/settings_store.hpp"
#include "core/log.hpp"
#include "memory/memory_core.hpp"
#include "memory/memory_profile.hpp"
#include "platform/shell/app_handle.hpp"
#include "skills/commands/skill_commands.hpp"
#include "skills/procedural/skill_store_tasks.hpp"
#include "skills/procedural/skill_tools.hpp"
#include "skills/skill_dirs.hpp"
#include "skills/skill_store_config.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::skills {

namespace {

constexpr std::string_view operation = "desktop.startup.procedural_memory_tools";

// The memory core learns the skill store as soon as the profile's folders resolve, so a backup
// carries the profile's skills whatever becomes of the skill tools; then the agent's skill tools
// are registered with the roots resolved here, which stay fixed until the next start. Failures
// only cost the skills: they are logged and start-up goes on.
boost::asio::awaitable<Result<void>> resolve_procedural_memory(dispatch::StartupContext& context)
{
    auto& state = context.app->state();
    auto settings = state.get<config::SettingsStore>();
    auto core = state.get<memory::MemoryCore>();
    if (!settings || !core || !context.storage) {
        log::warn("tarvex", "程序性记忆目录解析失败", {{"operation", operation}, {"source_kind", "pathResolution"}});
        co_return Result<void>{};
    }
    auto account_id = memory::current_memory_account_id(*settings);
    auto profile = co_await memory::resolve_active_memory_profile(*context.storage, account_id);
    if (!profile) {
        log::warn("tarvex", "程序性记忆目录解析失败", {{"operation", operation}, {"source_kind", "pathResolution"}});
        co_return Result<void>{};
    }
    auto data_dir = context.app->app_data_dir();
    if (!data_dir) {
        log::warn("tarvex", "程序性记忆工具注册失败", {{"operation", operation}, {"error_category", "config"}});
        co_return Result<void>{};
    }
    SkillStoreConfig config;
    config.roots = resolve_skills_root_dir(*context.app);
    config.data_dir = *data_dir;
    SkillToolContext tool_context{config.roots, std::move(*data_dir), context.storage};
    auto stored = co_await core->set_skill_store(std::move(config));
    if (!stored) {
        log::warn("tarvex", "程序性记忆工具注册失败",
                  {{"operation", operation}, {"error_category", std::string(app_error_kind_name(stored.error()))}});
        co_return Result<void>{};
    }
    auto registry = state.get<tools::ToolRegistry>();
    Result<void> registered = std::unexpected(AppError::internal("skill tools need the tool registry"));
    if (registry) {
        auto registering = build_skill_tool_definitions(*registry, std::move(tool_context));
        registered = co_await std::move(registering);
    }
    if (!registered) {
        log::warn("tarvex", "程序性记忆工具注册失败",
                  {{"operation", operation}, {"error_category", std::string(app_error_kind_name(registered.error()))}});
        co_return Result<void>{};
    }
    log::info("tarvex", "程序性记忆工具已注册（skills_list + skill_view + skill_manage）", {{"operation", operation}});
    co_return Result<void>{};
}

// What a process killed inside an approval left in any profile's skill store is finished or
// rolled back before the first command or tool can meet it. Failures are logged per store.
boost::asio::awaitable<Result<void>> recover_skill_stores(dispatch::StartupContext& context)
{
    auto data_dir = context.app->app_data_dir();
    if (!data_dir)
        co_return Result<void>{};
    SkillStoreConfig config;
    config.roots = resolve_skills_root_dir(*context.app);
    config.data_dir = *data_dir;
    co_await recover_skill_stores_at_startup(context.app->runtime(), std::move(config));
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"procedural_memory_tools", dispatch::StartupStep::ProceduralMemoryTools, 0, &resolve_procedural_memory},
    {"skill_store_recovery", dispatch::StartupStep::ProceduralMemoryTools, 1, &recover_skill_stores},
};

} // namespace

dispatch::AreaModule module() { return {"skills", skill_commands(), phases}; }

} // namespace tarvex::skills
