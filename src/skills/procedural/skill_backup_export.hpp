#pragma once
// The skills part of a memory backup: the profile's own skills, every candidate, audit event and
// tombstone of its store. Reads only.

#include "core/result.hpp"
#include "skills/procedural/skill_backup_bundle.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

// The skills of `skills_dir` only: the shared roots are not the profile's, and restored into it
// they would shadow newer shipped copies. A record file that cannot be read fails the export,
// naming the file, so a backup is never silently partial.
[[nodiscard]] Result<SkillBackupBundle> export_skills_backup(ProceduralSkillStore const& store);

} // namespace tarvex::skills
