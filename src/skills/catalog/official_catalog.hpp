#pragma once
// The compiled-in catalogue of official skills: 23 skill folders inside three outside
// repositories, each repository pinned to one commit and each folder to the digest of its
// content (digest_selected_skill) at that commit, and the provenance file that marks an install.
// tools/official_skill_pins.py computes the pins from the real archives.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tarvex::skills {

struct OfficialSkillSourceRow {
    std::string_view id;
    std::string_view name;
    std::string_view repository; // "owner/name" on the code-hosting service
    std::string_view url;
    std::string_view license;
    std::string_view commit;     // 40 lower-case hex digits
    std::string_view commit_url; // url + "/commit/" + commit
    std::uint64_t stars = 0;
};

struct OfficialSkillRow {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::string_view category;
    std::string_view source;
    std::string_view path;   // the folder inside the repository, "/"-separated
    std::string_view folder; // the folder installed under the shared skills directory
    std::string_view digest; // digest_selected_skill of the folder as extracted at the pin
};

// The rows and sources an installer or listing works from; the program's own by default.
struct OfficialSkillCatalog {
    std::span<OfficialSkillRow const> rows;
    std::span<OfficialSkillSourceRow const> sources;
};

[[nodiscard]] OfficialSkillCatalog official_skill_catalog();

inline constexpr std::string_view official_provenance_file_name = ".tarvex-official-skill.json";

// Exact, case-sensitive lookups.
[[nodiscard]] OfficialSkillRow const* find_official_skill(OfficialSkillCatalog const& catalog, std::string_view id);
[[nodiscard]] OfficialSkillSourceRow const* find_official_skill_source(OfficialSkillCatalog const& catalog,
                                                                      std::string_view id);

struct OfficialSkillProvenance {
    std::string skill_id;
    std::string repository;
    std::string commit;
    std::string path;

    bool operator==(OfficialSkillProvenance const&) const = default;
};
// Four members in order, two-space indent, no final line break.
[[nodiscard]] std::string official_skill_provenance_text(OfficialSkillProvenance const& provenance);
// All four members required strings, a repeat refused, other keys ignored; none otherwise.
[[nodiscard]] std::optional<OfficialSkillProvenance> parse_official_skill_provenance(std::string_view bytes);

// Whether the folder's provenance file names this row at its source's pin. Never fails.
[[nodiscard]] bool official_skill_provenance_matches(std::filesystem::path const& folder, OfficialSkillRow const& row,
                                                     OfficialSkillSourceRow const& source);

// One entry per row with a known source, in table order, with keys id, name, description,
// category, path, installed, source; the shared skills directory is only read.
[[nodiscard]] nlohmann::ordered_json list_official_skill_catalog(OfficialSkillCatalog const& catalog,
                                                                 std::filesystem::path const& skills_root);

} // namespace tarvex::skills
