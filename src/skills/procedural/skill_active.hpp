#pragma once
// The active skills of a store: the folders of its roots that hold a SKILL.md, and the copy of
// each name that its readers see.

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/skipped_item.hpp"
#include "skills/procedural/skill_tree.hpp"
#include "skills/skill_dirs.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

struct ActiveSkill {
    std::filesystem::path folder;
    SkillFileTree tree;
};
struct ScannedSkills {
    std::vector<ActiveSkill> skills;
    // The folders holding a SKILL.md that were left out, by folder name, each with why: a tree
    // that could not be read as `reading` reads it, or a folder of the same name in a later root.
    std::vector<SkippedItem> skipped;
};
// The folders of every root holding SKILL.md, in folder-name order, each tree read as `reading`
// says; a later root wins a name. Read as the store reads, only real folders count; read as a run
// reads, a link to a folder does too. Names beginning with "." (staging folders) are not skills.
[[nodiscard]] Result<ScannedSkills> scan_active_skills(ProceduralSkillStore const& store, SkillTreeReading reading);
// The skills of the store's roots as every reader by name sees them: for each name the copy that
// counts (resolve_skill_copies), with its tree read as a run reads it, since what the model lists
// and views is what its runs are offered. A copy whose tree cannot be read so is left out.
struct VisibleSkill {
    DiscoveredSkill skill;
    SkillFileTree tree;
};
[[nodiscard]] std::vector<VisibleSkill> list_visible_skills(ProceduralSkillStore const& store);
// Of the copies that count, in name order, the first whose skill name or folder name is `wanted`,
// its tree read as `reading` says: as a run reads it to be viewed, as the store reads it to be
// changed (locate_skill).
[[nodiscard]] Result<VisibleSkill> locate_visible_skill(ProceduralSkillStore const& store, std::string_view wanted,
                                                        SkillTreeReading reading);
[[nodiscard]] Result<ActiveSkill> locate_skill(ProceduralSkillStore const& store, std::string_view wanted);

} // namespace tarvex::skills
