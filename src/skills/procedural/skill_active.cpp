#include "skills/procedural/skill_active.hpp"

#include <algorithm>
#include <map>

#include "core/text.hpp"
#include "skills/procedural/skill_files.hpp"
#include "skills/skill_dirs.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

Result<ScannedSkills> scan_active_skills(ProceduralSkillStore const& store, SkillTreeReading reading)
{
    ScannedSkills scanned;
    auto const holds_skill_md = [](fs::path const& folder) {
        std::error_code ignored;
        return fs::exists(folder / "SKILL.md", ignored);
    };
    std::map<std::string, fs::path> folders;
    for (auto const& root : store.roots) {
        std::error_code error;
        fs::directory_iterator entries(root, error);
        if (error)
            continue;
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            if (error)
                return std::unexpected(skill_file_failure("读取 Skill 目录失败", error));
            std::error_code status_error;
            auto const status = reading == SkillTreeReading::AsTheRunReads ? entries->status(status_error)
                                                                           : entries->symlink_status(status_error);
            if (status_error || !fs::is_directory(status))
                continue;
            auto name = utf8_lossy(entries->path().filename().string());
            // Staging and restore folders are not skills, even while they hold a SKILL.md.
            if (name.starts_with('.'))
                continue;
            auto const [kept, added] = folders.try_emplace(name, entries->path());
            if (added)
                continue;
            if (holds_skill_md(kept->second))
                scanned.skipped.push_back({name, "Skill 目录名与后续目录中的 Skill 重复：" + name});
            kept->second = entries->path();
        }
        if (error)
            return std::unexpected(skill_file_failure("读取 Skill 目录失败", error));
    }
    for (auto& [name, folder] : folders) {
        auto tree = load_skill_tree(folder, reading);
        if (!tree) {
            if (holds_skill_md(folder))
                scanned.skipped.push_back({name, tree.error().message()});
            continue;
        }
        if (!tree->contains("SKILL.md"))
            continue;
        scanned.skills.push_back({std::move(folder), std::move(*tree)});
    }
    std::ranges::stable_sort(scanned.skipped, {}, &SkippedItem::name);
    return scanned;
}

std::vector<VisibleSkill> list_visible_skills(ProceduralSkillStore const& store)
{
    // One pass: each folder's tree is read once, and its SKILL.md there names the skill. A folder
    // whose tree cannot be read is named from its SKILL.md as every reader names it, and left out
    // of the listing once its copy counts.
    std::map<fs::path, SkillFileTree> trees;
    auto const read = [&trees](fs::path const& folder) -> std::optional<DiscoveredSkill> {
        auto tree = load_skill_tree(folder, SkillTreeReading::AsTheRunReads);
        auto const skill_md = tree ? tree->find("SKILL.md") : SkillFileTree::iterator();
        if (!tree || skill_md == tree->end())
            return parse_skill_front_matter(folder);
        auto skill = skill_of_skill_md(skill_md->second, folder);
        if (skill)
            trees.insert_or_assign(folder, std::move(*tree));
        return skill;
    };
    std::vector<VisibleSkill> out;
    for (auto& copy : resolve_skill_copies(store.roots, read)) {
        auto tree = trees.find(copy.skill.path);
        if (tree == trees.end())
            continue;
        out.push_back({std::move(copy.skill), std::move(tree->second)});
    }
    return out;
}

Result<VisibleSkill> locate_visible_skill(ProceduralSkillStore const& store, std::string_view wanted,
                                          SkillTreeReading reading)
{
    auto copies = resolve_skill_copies(store.roots);
    auto const hit = std::ranges::find_if(copies, [&](SkillCopy const& copy) {
        auto const folder = copy.skill.path.filename().string();
        return copy.skill.name == wanted || (is_valid_utf8(folder) && folder == wanted);
    });
    if (hit == copies.end())
        return std::unexpected(AppError::validation("未找到 Skill：" + std::string(wanted)));
    auto tree = load_skill_tree(hit->skill.path, reading);
    if (!tree)
        return std::unexpected(std::move(tree).error());
    if (!tree->contains("SKILL.md"))
        return std::unexpected(AppError::validation("未找到 Skill：" + std::string(wanted)));
    return VisibleSkill{std::move(hit->skill), std::move(*tree)};
}

Result<ActiveSkill> locate_skill(ProceduralSkillStore const& store, std::string_view wanted)
{
    auto located = locate_visible_skill(store, wanted, SkillTreeReading::Store);
    if (!located)
        return std::unexpected(std::move(located).error());
    return ActiveSkill{std::move(located->skill.path), std::move(located->tree)};
}

} // namespace tarvex::skills
