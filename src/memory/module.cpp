#include "memory/module.hpp"

#include "config/settings_store.hpp"
#include "core/log.hpp"
#include "memory/commands/memory_entry_commands.hpp"
#include "memory/memory_core.hpp"
#include "memory/memory_profile.hpp"
#include "memory/memory_tools.hpp"
#include "llm/llm_client.hpp"
#include "platform/shell/app_handle.hpp"
#include "skills/active_profile.hpp"
#include "skills/procedural/skill_tools.hpp"
#include "skills/skill_dirs.hpp"
#include "skills/skill_store_config.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::memory {

namespace {

// The skill commands' view of the active profile, which this area keeps.
class MemorySkillProfile final : public skills::ActiveSkillProfile {
public:
    boost::asio::awaitable<Result<skills::ActiveProfileScope>>
    resolve(config::SettingsStore const& settings, storage::StorageEngine const& storage) const override
    {
        auto account_id = current_memory_account_id(settings);
        auto profile = co_await resolve_active_memory_profile(storage, account_id);
        if (!profile)
            co_return std::unexpected(std::move(profile).error());
        co_return skills::ActiveProfileScope{std::move(account_id), std::move(*profile)};
    }
};

// One MemoryCore for the process, so every memory writer meets the same write_lock; it is built
// after the model client, which it is given. It cannot fail.
boost::asio::awaitable<Result<void>> build_memory_core(dispatch::StartupContext& context)
{
    auto& state = context.app->state();
    auto core = std::make_shared<MemoryCore>(context.storage);
    core->attach_llm_client(state.get<llm::LlmClient>());
    if (!state.manage(core))
        log::error("tarvex", "managed state registered twice", {{"state", "MemoryCore"}});
    if (!state.manage<skills::ActiveSkillProfile>(std::make_shared<MemorySkillProfile>()))
        log::error("tarvex", "managed state registered twice", {{"state", "ActiveSkillProfile"}});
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

constexpr std::string_view operation = "desktop.startup.procedural_memory_tools";

// The memory core learns the skill store as soon as the profile's folders resolve, so a backup
// carries the profile's skills whatever becomes of the skill tools; then the agent's skill tools
// are registered with the roots resolved here, which stay fixed until the next start. Failures
// only cost the skills: they are logged and start-up goes on.
boost::asio::awaitable<Result<void>> resolve_procedural_memory(dispatch::StartupContext& context)
{
    auto& state = context.app->state();
    auto settings = state.get<config::SettingsStore>();
    auto core = state.get<MemoryCore>();
    if (!settings || !core || !context.storage) {
        log::warn("tarvex", "程序性记忆目录解析失败", {{"operation", operation}, {"source_kind", "pathResolution"}});
        co_return Result<void>{};
    }
    auto account_id = current_memory_account_id(*settings);
    auto profile = co_await resolve_active_memory_profile(*context.storage, account_id);
    if (!profile) {
        log::warn("tarvex", "程序性记忆目录解析失败", {{"operation", operation}, {"source_kind", "pathResolution"}});
        co_return Result<void>{};
    }
    auto data_dir = context.app->app_data_dir();
    if (!data_dir) {
        log::warn("tarvex", "程序性记忆工具注册失败", {{"operation", operation}, {"error_category", "config"}});
        co_return Result<void>{};
    }
    skills::SkillStoreConfig config;
    config.roots = skills::resolve_skills_root_dir(*context.app);
    config.data_dir = *data_dir;
    skills::SkillToolContext tool_context{skills::skill_root_bases(*context.app), std::move(*data_dir), context.storage};
    auto stored = co_await core->set_skill_store(std::move(config));
    if (!stored) {
        log::warn("tarvex", "程序性记忆工具注册失败",
                  {{"operation", operation}, {"error_category", std::string(app_error_kind_name(stored.error()))}});
        co_return Result<void>{};
    }
    auto registry = state.get<tools::ToolRegistry>();
    Result<void> registered = std::unexpected(AppError::internal("skill tools need the tool registry"));
    if (registry) {
        auto registering = skills::build_skill_tool_definitions(*registry, std::move(tool_context));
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

constexpr dispatch::StartupPhase phases[] = {
    {"memory_v2", &build_memory_core},
    {"procedural_memory_tools", &resolve_procedural_memory},
    {"memory_tools", &register_memory_tools},
};

} // namespace

dispatch::AreaModule module() { return {"memory", commands::memory_commands(), phases}; }

} // namespace tarvex::memory
