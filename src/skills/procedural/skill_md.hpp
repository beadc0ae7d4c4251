#pragma once
// SKILL.md: its name, description and body.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "skills/procedural/skill_tree.hpp"

namespace tarvex::skills {

struct ParsedSkillMd {
    std::string name;
    std::string description;
    std::string body;
};
// Never fails; a leading U+FEFF is dropped before the text is split.
[[nodiscard]] ParsedSkillMd parse_skill_md(std::string_view text, std::string_view fallback_name);
[[nodiscard]] std::string skill_md_name(std::string_view text, std::string_view fallback_name);
// The name a new skill's SKILL.md gives (the folder's when it gives none) held to the one rule
// of normalize_skill_name: a proposal, an import and a restore take no name a template refuses.
[[nodiscard]] Result<std::string> checked_skill_name(SkillFileTree const& tree, std::string_view folder);
[[nodiscard]] std::optional<std::string> skill_name_from_tree(std::optional<std::string> preferred,
                                                              SkillFileTree const& tree, std::string_view fallback_name);

} // namespace tarvex::skills
