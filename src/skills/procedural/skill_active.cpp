#include "skills/procedural/skill_active.hpp"

#include <algorithm>
#include <map>

#include "core/text.hpp"
#include "skills/procedural/skill_files.hpp"
#include "skills/procedural/skill_md.hpp"
#include "skills/skill_dirs.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

Result<std::vector<ActiveSkill>> scan_active_skills(ProceduralSkillStore const& store)
{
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
            auto const status = entries->symlink_status(status_error);
            if (status_error || !fs::is_directory(status))
                continue;
            auto name = utf8_lossy(entries->path().filename().string());
            // Staging and restore folders are not skills, even while they hold a SKILL.md.
            if (name.starts_with('.'))
                continue;
            folders.insert_or_assign(std::move(name), entries->path());
        }
        if (error)
            return std::unexpected(skill_file_failure("读取 Skill 目录失败", error));
    }
    std::vector<ActiveSkill> skills;
    for (auto& [name, folder] : folders) {
        auto tree = load_skill_tree(folder);
        if (!tree || !tree->contains("SKILL.md"))
            continue;
        skills.push_back({std::move(folder), std::move(*tree)});
    }
    return skills;
}

Result<ActiveSkill> locate_skill(ProceduralSkillStore const& store, std::string_view wanted)
{
    auto scanned = scan_active_skills(store);
    if (!scanned)
        return std::unexpected(std::move(scanned).error());
    struct Named {
        std::string folder_name;
        std::string skill_name;
        SkillCopyWritten written;
    };
    std::vector<Named> named;
    for (auto const& skill : *scanned) {
        auto folder_name = skill.folder.filename().string();
        if (!is_valid_utf8(folder_name))
            folder_name.clear();
        auto skill_name = skill_md_name(skill.tree.at("SKILL.md"), folder_name);
        named.push_back({std::move(folder_name), std::move(skill_name), skill_copy_written(skill.folder)});
    }
    // Of folders with one name, the copy written last answers to it, as in the user's listing.
    std::ranges::sort(named, [](Named const& a, Named const& b) {
        if (a.skill_name != b.skill_name)
            return a.skill_name < b.skill_name;
        return written_before(b.written, a.written);
    });
    auto const hit =
        std::ranges::find_if(named, [&](Named const& n) { return n.folder_name == wanted || n.skill_name == wanted; });
    if (hit == named.end())
        return std::unexpected(AppError::validation("未找到 Skill：" + std::string(wanted)));
    for (auto root = store.roots.rbegin(); root != store.roots.rend(); ++root) {
        auto const folder = *root / hit->folder_name;
        std::error_code error;
        if (!fs::is_directory(folder, error))
            continue;
        auto tree = load_skill_tree(folder);
        if (!tree)
            return std::unexpected(std::move(tree).error());
        return ActiveSkill{folder, std::move(*tree)};
    }
    return std::unexpected(AppError::validation("Skill 目录不可用：" + hit->folder_name));
}

} // namespace tarvex::skills
