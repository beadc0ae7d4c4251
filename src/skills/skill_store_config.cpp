#include "skills/skill_store_config.hpp"

#include <string>

#include "core/crypto.hpp"

namespace tarvex::skills {

namespace {

std::string folder_key(std::string_view id) { return hex_lower(sha256(id)).substr(0, 24); }

} // namespace

ProceduralSkillStore profile_skill_store_paths(SkillStoreConfig const& config, std::string_view account_id,
                                               std::string_view profile_id)
{
    auto const profile_dir = config.data_dir / "memory-profiles" / folder_key(account_id) / folder_key(profile_id);
    ProceduralSkillStore store;
    store.roots = config.roots;
    store.skills_dir = profile_dir / "skills";
    store.review_dir = profile_dir / "skill-review";
    store.roots.push_back(store.skills_dir);
    return store;
}

} // namespace tarvex::skills
