#pragma once
// Skills in the layout of the outside agent Hermes: a folder `skills` with one folder per skill,
// each named as the program names skill folders (is_skill_folder_name_of_ours), on both sides.
// Export writes every listed skill all-or-nothing through a staging folder; import turns every
// folder it accepts into a pending `create` candidate and writes no skill folder.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/skipped_item.hpp"
#include "core/staged_folder.hpp"
#include "skills/procedural/skill_records.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

// The export's refusals, run before anything is written: target/skills exists, or a skill's
// folder name is not one the program gives. The memory export runs them before its own files, so
// a refused export changes nothing.
[[nodiscard]] Result<void> check_hermes_skills_export(ProceduralSkillStore const& store,
                                                           std::filesystem::path const& target);
// The skills of one export, written whole into a locked staging folder inside the target (which
// must exist), to be put in place beside the export's other files in its last step. Dropped
// unmoved, the staging folder goes; a killed export's is swept by the next export into the folder.
struct StagedHermesSkills {
    install::StagingFolder folder;
    std::uint64_t count = 0;
    // Renames the staging folder to target/skills, replacing nothing: a `skills` folder that
    // appeared meanwhile (another export's) refuses this export as one that stood before it.
    [[nodiscard]] Result<void> move_in(std::filesystem::path const& target);
};
[[nodiscard]] Result<StagedHermesSkills> stage_hermes_skills(ProceduralSkillStore const& store,
                                                             std::filesystem::path const& target);
// The skills alone: the target made as a user-named folder, the skills staged and moved in. The
// number of skills written into target/skills.
[[nodiscard]] Result<std::uint64_t> export_hermes_skills(ProceduralSkillStore const& store,
                                                              std::filesystem::path const& target);

struct HermesSkillsImport {
    std::vector<SkillCandidate> candidates;
    // The entries of home/skills the import refused, by name, each with its refusal.
    std::vector<SkippedItem> skipped;
};
// One candidate per folder of home/skills, by folder name; no `skills` folder imports nothing.
// A folder whose name the program would not give a skill, or whose content the store refuses,
// is skipped alone; an entry that cannot be read fails the import.
[[nodiscard]] Result<HermesSkillsImport> import_hermes_skills(ProceduralSkillStore const& store,
                                                              std::filesystem::path const& home);

} // namespace tarvex::skills
