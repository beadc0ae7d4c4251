#pragma once
// Skills in the layout of the outside agent Hermes: a folder `skills` with one folder per skill,
// each named in the store's safe form. Export writes every listed skill all-or-nothing through a
// staging folder; import turns every folder into a pending `create` candidate and writes no
// skill folder.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/staged_folder.hpp"
#include "skills/procedural/skill_records.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

// The export's refusals, run before anything is written: target/skills exists, or a skill's
// folder name is not Hermes-safe. The memory export runs them before its own files, so a refused
// export changes nothing.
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

// One candidate per folder of home/skills, by folder name; no `skills` folder imports nothing.
[[nodiscard]] Result<std::vector<SkillCandidate>> import_hermes_skills(ProceduralSkillStore const& store,
                                                                            std::filesystem::path const& home);

} // namespace tarvex::skills
