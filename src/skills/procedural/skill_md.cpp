#include "skills/procedural/skill_md.hpp"

#include "core/text.hpp"
#include "skills/procedural/skill_paths.hpp"
#include "skills/skill_front_matter.hpp"

namespace tarvex::skills {

namespace {

std::string lf_normalised(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out.push_back(text[i]);
    }
    return out;
}

} // namespace

ParsedSkillMd parse_skill_md(std::string_view text, std::string_view fallback_name)
{
    // The agent's tools drop a byte-order mark too; both must name a skill alike.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    auto const normalised = lf_normalised(text);
    std::string_view const whole(normalised);
    auto front_matter = read_skill_front_matter(whole);
    return ParsedSkillMd{front_matter.name.value_or(std::string(fallback_name)), front_matter.description.value_or(""),
                         std::string(trim_unicode_whitespace(front_matter.body))};
}

std::string skill_md_name(std::string_view text, std::string_view fallback_name)
{
    return parse_skill_md(text, fallback_name).name;
}

Result<std::string> checked_skill_name(SkillFileTree const& tree, std::string_view folder)
{
    auto const found = tree.find("SKILL.md");
    return normalize_skill_name(found == tree.end() ? std::string(folder) : skill_md_name(found->second, folder));
}

std::optional<std::string> skill_name_from_tree(std::optional<std::string> preferred, SkillFileTree const& tree,
                                                std::string_view fallback_name)
{
    if (preferred)
        return preferred;
    if (auto const found = tree.find("SKILL.md"); found != tree.end())
        return skill_md_name(found->second, fallback_name);
    return std::nullopt;
}

} // namespace tarvex::skills
