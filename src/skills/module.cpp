#include "skills/module.hpp"

#include "core/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugin_market/installed_entries.hpp"
#include "skills/commands/skill_commands.hpp"
#include "skills/procedural/skill_store_tasks.hpp"
#include "skills/skill_dirs.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

namespace {

// What a process killed inside an approval left in any profile's skill store is finished or
// rolled back before the first command or tool can meet it. Failures are logged per store.
boost::asio::awaitable<Result<void>> recover_skill_stores(dispatch::StartupContext& context)
{
    // The plugin market names the skills of installed plugins through the front matter read here.
    auto names = std::make_shared<plugin_market::InstalledSkillNames>();
    names->read = [](std::filesystem::path const& folder) -> std::optional<std::string> {
        auto skill = parse_skill_front_matter(folder);
        return skill ? std::optional(skill->name) : std::nullopt;
    };
    if (!context.app->state().manage(std::move(names)))
        log::error("tarvex", "managed state registered twice", {{"state", "InstalledSkillNames"}});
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
    {"skill_store_recovery", &recover_skill_stores},
};

// The record folders of every profile's skill store, whose records are named by their ids. Not
// the skill folders: those hold what users and agents laid there.
constexpr std::string_view written_folders[] = {
    "memory-profiles/*/*/skill-review/candidates",   "memory-profiles/*/*/skill-review/audit",
    "memory-profiles/*/*/skill-review/tombstones",   "memory-profiles/*/*/skill-review/transactions",
    "memory-profiles/*/*/skill-review/leases",
};

} // namespace

dispatch::AreaModule module()
{
    return {.name = "skills", .commands = commands::skill_commands(), .phases = phases, .written_folders = written_folders};
}

} // namespace tarvex::skills
