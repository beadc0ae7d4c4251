#include "skills/skill_store_config.hpp"

#include <string>

#include "core/crypto.hpp"

namespace tarvex::skills {

std::string short_sha256_hex(std::string_view text) { return hex_lower(sha256(text)).substr(0, 24); }

ProceduralSkillStore profile_skill_store_paths(SkillStoreConfig const& config, std::string_view account_id,
                                               std::string_view profile_id)
{
    return profile_skill_store_in(config,
                                  memory_profiles_dir(config) / short_sha256_hex(account_id) / short_sha256_hex(profile_id));
}

std::filesystem::path memory_profiles_dir(SkillStoreConfig const& config) { return config.data_dir / "memory-profiles"; }

ProceduralSkillStore profile_skill_store_in(SkillStoreConfig const& config, std::filesystem::path const& profile_dir)
{
    ProceduralSkillStore store;
    store.roots = config.roots;
    store.skills_dir = profile_dir / "skills";
    store.review_dir = profile_dir / "skill-review";
    store.roots.push_back(store.skills_dir);
    return store;
}

} // namespace tarvex::skills
