#pragma once
// The active skills of a store: the folders of its roots that hold a SKILL.md.

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "skills/procedural/skill_tree.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

struct ActiveSkill {
    std::filesystem::path folder;
    SkillFileTree tree;
};
// Real folders of every root holding SKILL.md, in folder-name order; a later root wins a name.
// Names beginning with "." (staging folders) are not skills.
[[nodiscard]] Result<std::vector<ActiveSkill>> scan_active_skills(ProceduralSkillStore const& store);
// The first active skill in name order whose folder name or skill name is `wanted`; of folders
// with one skill name the copy written last comes first (latest_skill_copy's order).
[[nodiscard]] Result<ActiveSkill> locate_skill(ProceduralSkillStore const& store, std::string_view wanted);

} // namespace tarvex::skills
