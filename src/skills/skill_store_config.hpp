#pragma once
// Where the procedural skills of one account's memory profile live. Paths only: nothing here
// touches a file.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::skills {

// The skill store itself; the procedural skill store defines it.
class SkillStore;

struct SkillStoreConfig {
    std::vector<std::filesystem::path> roots; // configured skill roots
    std::filesystem::path data_dir;           // the application data directory
    std::shared_ptr<SkillStore> store;
};

// The skill store seen from one account and profile: the configured roots followed by the
// profile's own skills folder, that folder and the profile's review folder.
struct ProceduralSkillStore {
    std::vector<std::filesystem::path> roots;
    std::filesystem::path skills_dir;
    std::filesystem::path review_dir;

    bool operator==(ProceduralSkillStore const&) const = default;
};
using ProfileSkillStore = ProceduralSkillStore;
using ProfileSkillPaths = ProceduralSkillStore;

// The first 24 lower-case hex digits of the SHA-256 of the text's UTF-8 bytes: the folder key of
// an account or profile id.
[[nodiscard]] std::string short_sha256_hex(std::string_view text);

// <data>/memory-profiles/<key of account>/<key of profile>, both keys by short_sha256_hex of the
// ids used unchanged.
[[nodiscard]] ProceduralSkillStore profile_skill_store_paths(SkillStoreConfig const& config, std::string_view account_id,
                                                             std::string_view profile_id);
// <data>/memory-profiles, which holds a folder per account key and in it one per profile key.
[[nodiscard]] std::filesystem::path memory_profiles_dir(SkillStoreConfig const& config);
// The store of the profile whose folder is given.
[[nodiscard]] ProceduralSkillStore profile_skill_store_in(SkillStoreConfig const& config,
                                                          std::filesystem::path const& profile_dir);

} // namespace tarvex::skills
