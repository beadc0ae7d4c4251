#pragma once
// The agent's view of its profile's skills: the listing with its plain substring search, the
// category guess, and one skill's body and file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "skills/procedural/skill_metadata.hpp"
#include "skills/procedural/skill_tree.hpp"
#include "skills/skill_front_matter.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

struct ManagedSkillSummary {
    std::string name;
    std::string description;
    std::string folder;
    std::string category;
    SkillOrigin origin = SkillOrigin::UserCreated;
    std::string revision;
    std::vector<std::string> support_files;
    ModelInvocation model_invocation = ModelInvocation::Allowed; // decides "offered"

    bool operator==(ManagedSkillSummary const&) const = default;
};

struct ManagedSkillView {
    ManagedSkillSummary summary;
    std::string body;
    std::string file_path;
    std::string file_content;
};

// "pdf", "spreadsheet", "document", "report", "research", "presentation", "automation" or "general".
[[nodiscard]] std::string infer_skill_category(std::string_view name, std::string_view description,
                                               SkillFileTree const& tree);
[[nodiscard]] std::vector<std::string> list_support_files(SkillFileTree const& tree);

// The skills the user's listing shows, one copy per name (list_visible_skills), by name; a query
// keeps those whose name, description or folder hold it, ASCII letters compared without case.
[[nodiscard]] Result<std::vector<ManagedSkillSummary>> list_profile_skills(ProceduralSkillStore const& store,
                                                                                std::optional<std::string_view> query);
// One skill's summary, SKILL.md body and one file (SKILL.md when no path is given), of the copy
// that counts for the name (locate_visible_skill).
[[nodiscard]] Result<ManagedSkillView> read_skill_content(ProceduralSkillStore const& store, std::string_view skill,
                                                               std::optional<std::string_view> path);

// Objects with their keys in byte order.
[[nodiscard]] nlohmann::json serialize_managed_skill_summary(ManagedSkillSummary const& summary);
[[nodiscard]] nlohmann::json serialize_skill_view(ManagedSkillView const& view);

} // namespace tarvex::skills
