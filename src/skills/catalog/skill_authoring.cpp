/*
 * Builds a skill folder from a name, a description and instructions. The inputs are normalized and
 * cut first, SKILL.md and the metadata are then written into a staging folder, and a rename puts
 * that folder at its target. The skills directory has to exist before the staging folder is made
 * in it, and the skill is read back only once the rename has succeeded.
 */
#include "skills/catalog/skill_authoring.hpp"

#include <cerrno>
#include <system_error>

#include "core/error.hpp"
#include "core/error_retell.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/staged_folder.hpp"
#include "core/text.hpp"
#include "skills/procedural/skill_metadata.hpp"
#include "skills/procedural/skill_paths.hpp"
#include "skills/skill_dirs.hpp"
#include "skills/skill_front_matter.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view generic_body = "## When to Use\n"
                                          "Use this skill when the user explicitly asks for this workflow.\n\n"
                                          "## Instructions\n"
                                          "- Clarify the input and desired output.\n"
                                          "- Follow the repository or workspace conventions.\n"
                                          "- Produce concise, verifiable results.\n";

// A lookup error also answers false, as does a link that leads nowhere, so false does not prove
// the name is free; the rename in create_skill_from_template has the last word.
bool exists_following_links(fs::path const& path)
{
    std::error_code error;
    return fs::exists(path, error);
}

} // namespace

// Trimming comes before the cut, so leading blanks use up none of `max_chars`. Folding comes after
// it and only shortens the text: "a\r\nb\rc" counts as six characters against the limit and comes
// out as the five of "a\nb\nc".
std::string clean_skill_text(std::string_view text, std::size_t max_chars)
{
    auto const cut = utf8_prefix(trim_unicode_whitespace(text), max_chars);
    std::string out;
    out.reserve(cut.size());
    for (std::size_t i = 0; i < cut.size(); ++i) {
        if (cut[i] == '\r') {
            out.push_back('\n');
            // The bound check covers a CR that ends the text, as when the cut falls between the CR
            // and LF of a pair.
            if (i + 1 < cut.size() && cut[i + 1] == '\n')
                ++i;
            continue;
        }
        out.push_back(cut[i]);
    }
    return out;
}

std::string build_authored_skill_md(std::string_view name, std::string_view description, std::string_view instructions)
{
    std::string out = "---\nname: " + quote_front_matter_value(name) +
                      "\ndescription: " + quote_front_matter_value(description) + "\n---\n";
    // Instructions of whitespace alone count as none and get the generic body; the description
    // then stands in the front matter only.
    auto const body = trim_unicode_whitespace(instructions);
    if (body.empty())
        return out + std::string(generic_body);
    out += "## When to Use\nUse this skill when the user asks for: ";
    out += description;
    out += "\n\n## Instructions\n";
    out += body;
    out += "\n";
    return out;
}

Result<SkillInfo> create_skill_from_template(fs::path const& skills_dir, std::string_view name,
                                                                 std::string_view description,
                                                                 std::string_view instructions)
{
    auto checked = normalize_skill_name(name);
    if (!checked)
        return std::unexpected(std::move(checked).error());
    auto const normalized = std::move(*checked);
    auto const cleaned_description = clean_skill_text(description, max_skill_description_chars);
    auto const cleaned_instructions = clean_skill_text(instructions, max_skill_instructions_chars);
    auto const target = skills_dir / sanitize_skill_folder_name(normalized);
    // Answers the common case before anything is created on disk.
    if (exists_following_links(target))
        return std::unexpected(AppError::validation("技能已存在：" + normalized));

    std::error_code error;
    fs::create_directories(skills_dir, error);
    if (error)
        return std::unexpected(with_message_prefix("创建技能目录失败: ", AppError::io_from_errno(error.value())));
    sweep_skill_staging_folders(skills_dir);
    auto made = install::StagingFolder::make(skills_dir, creating_prefix);
    if (!made)
        return std::unexpected(with_message_prefix("创建技能目录失败: ", made.error()));
    auto const& staging = made->path();
    auto const commit = [&]() -> Result<void> {
        auto const text = build_authored_skill_md(normalized, cleaned_description, cleaned_instructions);
        if (auto written = write_file_atomically(staging / "SKILL.md", text); !written)
            return std::unexpected(with_message_prefix("写入 SKILL.md 失败: ", written.error()));
        if (auto written = write_skill_metadata(staging, SkillOrigin::UserCreated); !written)
            return std::unexpected(std::move(written).error());
        // EEXIST means the name was taken after the check above, so the caller gets the same
        // message as from that check.
        if (int const failed = made->move_to(target); failed != 0) {
            if (failed == EEXIST)
                return std::unexpected(AppError::validation("技能已存在：" + normalized));
            return std::unexpected(with_message_prefix("创建技能目录失败: ", AppError::io_from_errno(failed)));
        }
        return {};
    }();
    if (!commit)
        return std::unexpected(commit.error()); // the staging folder goes with `made`
    // Read at the target, not in staging, so the returned info describes the folder at its final
    // path.
    auto skill = require_skill_front_matter(target);
    if (!skill)
        return std::unexpected(std::move(skill).error());
    return skill_info(*skill);
}

} // namespace tarvex::skills
