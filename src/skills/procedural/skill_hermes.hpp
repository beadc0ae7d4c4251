#pragma once
// Skills in the layout of the outside agent Hermes: a folder `skills` with one folder per skill,
// each named as the program names skill folders (is_skill_folder_name_of_ours), on both sides.
// Export writes every skill folder of the store's roots (of two folders of one name, the later
// root's; of the links that lead to one folder, that folder once) as a run reads it, through a
// staging folder put in place whole, and names each one it could not write or left out, so every
// skill the listing shows is written or named; import turns every folder it accepts into a
// pending `create` candidate and writes no skill folder. Both hold a skill to one rule of what
// its folder holds, so the export writes nothing its import refuses.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/skipped_item.hpp"
#include "core/staged_folder.hpp"
#include "skills/procedural/skill_records.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

// The export's refusal, run before anything is written: target/skills exists. The memory export
// runs it before its own files, so a refused export changes nothing. A skill folder the export
// cannot write refuses nothing: it is left out and named (StagedHermesSkills::skipped).
[[nodiscard]] Result<void> check_hermes_skills_export(std::filesystem::path const& target);
// The skills of one export, written whole into a locked staging folder inside the target (which
// must exist), to be put in place beside the export's other files in its last step. Dropped
// unmoved, the staging folder goes; a killed export's is swept by the next export into the folder.
struct StagedHermesSkills {
    install::StagingFolder folder;
    std::uint64_t count = 0;
    // The listed skills left out, by folder name, each with why: a name that is not one the
    // program gives a skill, or that another listed skill's folder took; a link to a folder
    // written under another name; a tree the export cannot read as a run reads it (past the
    // copy's bounds, a name that is not UTF-8, a folder linked into itself), or that the import
    // refuses (a SKILL.md without a name or a body); a tree whose file names the write refused. A
    // failed write (a full disk) fails the export instead.
    std::vector<SkippedItem> skipped;
    // Renames the staging folder to target/skills, replacing nothing: a `skills` folder that
    // appeared meanwhile (another export's) refuses this export as one that stood before it.
    [[nodiscard]] Result<void> move_in(std::filesystem::path const& target);
};
[[nodiscard]] Result<StagedHermesSkills> stage_hermes_skills(ProceduralSkillStore const& store,
                                                             std::filesystem::path const& target);
struct HermesSkillsExport {
    std::uint64_t count = 0; // skills written into target/skills
    std::vector<SkippedItem> skipped;
};
// The skills alone: the target made as a user-named folder, the skills staged and moved in.
[[nodiscard]] Result<HermesSkillsExport> export_hermes_skills(ProceduralSkillStore const& store,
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
