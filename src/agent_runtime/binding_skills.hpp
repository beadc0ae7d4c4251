#pragma once
// The skill side of a resource snapshot: the digest of one skill folder under fixed limits, and
// the three staging steps (office skills, selected skills, installed skills) that feed the
// snapshot hash and the skill directory list. Reads only; nothing is cached.

#include "core/result.hpp"
#include "skills/skill_digest.hpp"
#include "skills/skill_dirs.hpp"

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
// are discovered once by the caller for both later steps.
[[nodiscard]] Result<void>
stage_skill_directories(Sha256Stream& hash, std::vector<std::filesystem::path>& skill_dirs,
                        Result<std::vector<std::filesystem::path>> const& office_skill_dirs,
                        std::vector<std::string> const& selections,
                        std::vector<skills::DiscoveredSkill> const& installed);

} // namespace tarvex::agent_runtime
