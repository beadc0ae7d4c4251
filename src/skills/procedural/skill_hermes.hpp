#pragma once
// Skills in the layout of the outside agent Hermes: a folder `skills` with one folder per skill,
// each named in the store's safe form. Export writes every listed skill all-or-nothing through a
// staging folder; import turns every folder into a pending `create` candidate and writes no
// skill folder.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "skills/procedural/skill_records.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

// The export's refusals, run before anything is written: target/skills exists, or a skill's
// folder name is not Hermes-safe. The memory export runs them before its own files, so a refused
// export changes nothing.
[[nodiscard]] Result<void> check_hermes_skills_export(ProceduralSkillStore const& store,
                                                           std::filesystem::path const& target);
// The number of skills written into target/skills.
[[nodiscard]] Result<std::uint64_t> export_hermes_skills(ProceduralSkillStore const& store,
                                                              std::filesystem::path const& target);

// One candidate per folder of home/skills, by folder name; no `skills` folder imports nothing.
[[nodiscard]] Result<std::vector<SkillCandidate>> import_hermes_skills(ProceduralSkillStore const& store,
                                                                            std::filesystem::path const& home);

} // namespace tarvex::skills
