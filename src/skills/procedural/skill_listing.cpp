#include "skills/procedural/skill_listing.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "skills/procedural/skill_active.hpp"
#include "skills/procedural/skill_md.hpp"
#include "skills/procedural/skill_paths.hpp"
#include "skills/skill_offer.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

namespace {

std::string folder_text(fs::path const& folder)
{
    auto name = folder.filename().string();
    return is_valid_utf8(name) ? name : std::string();
}

std::string skill_md_text(SkillFileTree const& tree)
{
    auto const found = tree.find("SKILL.md");
    return found == tree.end() ? std::string() : found->second;
}

// Named and described as the user's listing names and describes the skill.
ManagedSkillSummary build_summary(VisibleSkill const& visible)
{
    auto const& [skill, tree] = visible;
    ManagedSkillSummary summary;
    summary.name = skill.name;
    summary.description = skill.description;
    summary.folder = folder_text(skill.path);
    summary.category = infer_skill_category(skill.name, skill.description, tree);
    summary.origin = read_skill_metadata(skill.path, tree).origin;
    summary.revision = skill_tree_revision(tree);
    summary.support_files = list_support_files(tree);
    summary.model_invocation = skill.model_invocation;
    return summary;
}

} // namespace

std::string infer_skill_category(std::string_view name, std::string_view description, SkillFileTree const& tree)
{
    static constexpr std::pair<std::string_view, std::string_view> keywords[] = {
        {"pdf", "pdf"},           {"spreadsheet", "spreadsheet"}, {"excel", "spreadsheet"},
        {"document", "document"}, {"report", "report"},           {"research", "research"},
        {"presentation", "presentation"}, {"ppt", "presentation"},
    };
    auto const text = ascii_lowercase(std::string(name) + " " + std::string(description));
    for (auto const& [keyword, category] : keywords)
        if (text.find(keyword) != std::string::npos)
            return std::string(category);
    bool const scripts = std::ranges::any_of(tree, [](auto const& entry) { return entry.first.starts_with("scripts/"); });
    return scripts ? "automation" : "general";
}

std::vector<std::string> list_support_files(SkillFileTree const& tree)
{
    std::vector<std::string> files;
    for (auto const& [path, text] : tree)
        if (path != "SKILL.md")
            files.push_back(path);
    return files;
}

Result<std::vector<ManagedSkillSummary>> list_profile_skills(ProceduralSkillStore const& store,
                                                                  std::optional<std::string_view> query)
{
    std::optional<std::string> filter;
    if (query) {
        auto const trimmed = trim_unicode_whitespace(*query);
        if (!trimmed.empty())
            filter = ascii_lowercase(trimmed);
    }
    std::vector<ManagedSkillSummary> summaries;
    for (auto const& visible : list_visible_skills(store)) {
        auto const& skill = visible.skill;
        if (filter && ascii_lowercase(skill.name + " " + skill.description + " " + folder_text(skill.path))
                              .find(*filter) == std::string::npos)
            continue;
        summaries.push_back(build_summary(visible));
    }
    return summaries;
}

Result<ManagedSkillView> read_skill_content(ProceduralSkillStore const& store, std::string_view skill,
                                                 std::optional<std::string_view> path)
{
    auto located = locate_visible_skill(store, skill, SkillTreeReading::AsTheRunReads);
    if (!located)
        return std::unexpected(std::move(located).error());
    auto const parsed = parse_skill_md(skill_md_text(located->tree), folder_text(located->skill.path));
    auto checked = validate_skill_relative_path(path.value_or("SKILL.md"));
    if (!checked)
        return std::unexpected(std::move(checked).error());
    auto normalised = checked->string();
    std::ranges::replace(normalised, '\\', '/');
    auto const file = located->tree.find(normalised);
    if (file == located->tree.end())
        return std::unexpected(AppError::validation("Skill 文件不存在：" + normalised));
    ManagedSkillView view;
    view.summary = build_summary(*located);
    view.body = parsed.body;
    view.file_path = normalised;
    view.file_content = file->second;
    return view;
}

nlohmann::json serialize_managed_skill_summary(ManagedSkillSummary const& summary)
{
    nlohmann::json out{
        {"name", summary.name},
        {"description", summary.description},
        {"folder", summary.folder},
        {"category", summary.category},
        {"origin", skill_origin_text(summary.origin)},
        {"revision", summary.revision},
        {"supportFiles", summary.support_files},
    };
    add_offer_fields(out, summary.description, summary.model_invocation);
    return out;
}

nlohmann::json serialize_skill_view(ManagedSkillView const& view)
{
    return {
        {"summary", serialize_managed_skill_summary(view.summary)},
        {"body", view.body},
        {"filePath", view.file_path},
        {"fileContent", view.file_content},
    };
}

} // namespace tarvex::skills
