#pragma once
// The skill side of a resource snapshot: the digest of one skill folder under fixed limits, and
// the three staging steps (office skills, selected skills, installed skills) that feed the
// snapshot hash and the skill directory list. Reads only; nothing is cached.

#include "core/result.hpp"
#include "skills/skill_digest.hpp"
#include "skills/skill_dirs.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvex {
class Sha256Stream;
}

namespace tarvex::agent_runtime {

inline constexpr std::size_t max_skill_files = skills::max_digest_files;
inline constexpr std::uint64_t max_skill_bytes = skills::max_digest_bytes;
using skills::digest_selected_skill;

// Feeds "<label>\0<identifier>\0<digest>" to the snapshot hash.
void feed_skill_entry(Sha256Stream& hash, std::string_view label, std::string_view identifier,
                      std::string_view digest);

// The three skill steps of one staging, in their order. Office skills come as the result of
// resolve_office_skill_dirs (its failure's message becomes runtimeIntegrity); the installed skills
// are discovered once by the caller for both later steps. One skill never stops the others: a
// selected or installed skill whose folder the digest refuses (a folder met twice, past its file
// or size limits, one it cannot read) is left out of the run, named in a warning, as the user's
// listing shows it (skills::SkillInfo::not_staged).
[[nodiscard]] Result<void>
stage_skill_directories(Sha256Stream& hash, std::vector<std::filesystem::path>& skill_dirs,
                        Result<std::vector<std::filesystem::path>> const& office_skill_dirs,
                        std::vector<std::string> const& selections,
                        std::vector<skills::DiscoveredSkill> const& installed);

// Where the copies of skills offered in their folders' place are staged, each under a key of what
// it holds: "<data>/agent-runtime/offered-skills".
[[nodiscard]] std::filesystem::path offered_skills_dir(std::filesystem::path const& app_data_dir);
// A copy staged there this long ago and not offered since goes at the next binding; a run that
// still reads one is that old.
inline constexpr auto offered_skill_copy_lifetime = std::chrono::hours(24 * 7);

// The folders of `skill_dirs` (canonical, from stage_skill_directories) as the run is offered
// them, each skill with the name, description and model invocation the listing shows: a skill
// the runtime would pass over (skills::runtime_takes_skill) is left out, a folder whose SKILL.md
// the runtime would read otherwise than the program gives way to a copy under `offered_root`
// with the program's front matter and links to the folder's other entries. Staged copies are reused while
// what they hold stands; those not offered for offered_skill_copy_lifetime go.
[[nodiscard]] Result<void> offer_skill_directories(std::vector<std::filesystem::path>& skill_dirs,
                                                   std::vector<skills::DiscoveredSkill> const& installed,
                                                   std::filesystem::path const& offered_root);

} // namespace tarvex::agent_runtime
