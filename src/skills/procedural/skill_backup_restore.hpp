#pragma once
// The skills part of a memory backup merged back into a store. The whole bundle is checked before
// anything is written; a record (an active skill, a candidate, an audit event, a tombstone) that
// fails its own checks is only left out, named and logged; then the restore adds what the store
// lacks and never overwrites or deletes.
// A backup's active skill does not become a skill folder: it comes back as a pending `create`
// candidate, as an imported skill does, so the user approves what a backup file claims (scripts
// included) before it runs.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/skipped_item.hpp"
#include "skills/procedural/skill_backup_bundle.hpp"
#include "skills/procedural/skill_records.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

// One active skill of a bundle.
struct SkillTreeBackup {
    std::string folder;
    SkillOrigin origin = SkillOrigin::UserCreated;
    SkillFileTree files;

    bool operator==(SkillTreeBackup const&) const = default;
};

// Removes what killed restores left in the rollback folders of `review_dir`; a running restore's
// folder stays. Run at start; a restore sweeps the folder it writes itself.
void sweep_skill_restore_staging(std::filesystem::path const& review_dir);

struct SkillsRestore {
    // Candidate files written and candidates made for absent skills.
    std::uint64_t count = 0;
    // The records the restore left out: an active skill by its folder, any other record by its
    // list and place ("candidates/2"), each with its refusal.
    std::vector<SkippedItem> skipped;

    bool operator==(SkillsRestore const&) const = default;
};
// A bundle of another format is refused whole.
[[nodiscard]] Result<SkillsRestore> restore_skills_backup(ProceduralSkillStore const& store, SkillBackupBundle bundle);

} // namespace tarvex::skills
