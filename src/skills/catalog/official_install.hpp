#pragma once
// Installing an official skill into the shared skills directory and removing a skill from it.
// An install downloads the source repository's archive at the pinned commit, takes only the
// skill's folder out of it into a staging folder, checks the extracted files against the pinned
// digest, writes the store's metadata and the provenance file and renames the staging folder
// into place; a failure leaves no staging folder behind. Include in .cpp files only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "skills/catalog/official_catalog.hpp"
#include "skills/skill_dirs.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::skills {

inline constexpr std::uint64_t max_official_archive_bytes = 52'428'800; // 50 MiB
inline constexpr std::size_t max_installed_skill_files = 512;
inline constexpr std::uint64_t max_installed_skill_bytes = 20'971'520; // 20 MiB declared
// What the whole repository archive may decode to, the folders passed over included: ten times
// the archive's own bound, more than a repository of skills holds, and little to decode.
inline constexpr std::uint64_t max_official_archive_decoded_bytes = 10 * max_official_archive_bytes;

// Takes the row's folder out of the archive bytes into "<skills_root>/<row.folder>".
[[nodiscard]] Result<SkillInfo>
install_official_skill_archive(std::filesystem::path const& skills_root, OfficialSkillCatalog const& catalog,
                               OfficialSkillRow const& row, std::span<std::byte const> archive);

// The whole install of the catalogue id: "<api_base>/repos/<repository>/tarball/<commit>" is
// fetched (90 seconds in all, redirects only to https, no credentials) unless the id is unknown.
[[nodiscard]] boost::asio::awaitable<Result<SkillInfo>>
install_official_skill(Runtime& runtime, std::filesystem::path skills_root, std::string skill_id,
                       OfficialSkillCatalog catalog, std::string api_base);

// Removes the skill the listing shows under `skill_id`: of the copies of that name in `roots` (the
// listing's own folder set, the profile's skills folder last), the one that counts
// (resolve_skill_copies). It must lie in the shared skills directory or the profile's own skills
// folder; a copy the office skills, the home folder or a plugin supply is refused, and nothing is
// removed in its place. A catalogue id that no skill is named is the catalogue's folder when that
// holds the id's install (its provenance file). Any other id is refused ("无法唯一定位待卸载技能："
// + the id).
[[nodiscard]] Result<SkillInfo> uninstall_skill(std::filesystem::path const& skills_root,
                                                std::optional<std::filesystem::path> const& profile_skills_dir,
                                                std::vector<std::filesystem::path> const& roots,
                                                OfficialSkillCatalog const& catalog, std::string_view skill_id);

} // namespace tarvex::skills
