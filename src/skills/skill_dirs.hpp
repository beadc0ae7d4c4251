#pragma once
// Where skills live and how a skill folder is recognised: the office skills that ship with the
// program, the search roots in their order, discovery of the installed skills and the front
// matter of "SKILL.md".

#include <expected>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "skills/skill_front_matter.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::skills {

// The hidden work folders of the writes into a skills folder, each named by core with a UUID at
// its end: an install's and an import's (".installing-import-"), a created skill's, an
// uninstalled skill's on its way out.
inline constexpr std::string_view installing_prefix = ".installing-";
inline constexpr std::string_view creating_prefix = ".skill-create-";
inline constexpr std::string_view uninstalling_prefix = ".uninstalling-skill-";
// Removes those that killed writes left in `skills_folder`; a running write's stays. Run where the
// folder is next written and at start.
void sweep_skill_staging_folders(std::filesystem::path const& skills_folder);

struct DiscoveredSkill {
    std::string name;
    std::string description; // empty when none
    std::filesystem::path path;
    ModelInvocation model_invocation = ModelInvocation::Allowed;

    bool operator==(DiscoveredSkill const&) const = default;
};

// The {"name", "description"} of a skill as the skill commands answer it.
struct SkillInfo {
    std::string name;
    std::string description;
    ModelInvocation model_invocation = ModelInvocation::Allowed; // not answered; decides "offered"
    // Of the user's listing: why a run's staging cannot take the folder (skill_folder_not_staged),
    // none when it can. Not answered; decides "offered".
    std::optional<std::string> not_staged;

    bool operator==(SkillInfo const&) const = default;
};

// The text after "技能目录不可用: " when the application data directory cannot be resolved.
inline constexpr std::string_view app_data_dir_unavailable = "application data directory unavailable";

// The four office skills every agent runtime carries, in this order.
inline constexpr std::string_view office_skill_names[] = {"docx", "xlsx", "pptx", "pdf"};

// "<resources>/office-skills" when that is a folder, else "<resources>/resources/office-skills"
// (not checked); none without a resource directory.
[[nodiscard]] std::optional<std::filesystem::path>
office_skills_resource_dir(std::optional<std::filesystem::path> const& resource_dir);
[[nodiscard]] std::optional<std::filesystem::path> resolve_office_skills_resource_dir(shell::AppHandle const& app);

// The canonical folders of the four office skills, or the failure text: "Office Skill 资源目录不可用",
// "Office Skill 缺失: " + name, "Office Skill 路径不可用 " + name + ": " + the system's text.
[[nodiscard]] Result<std::vector<std::filesystem::path>>
office_skill_dirs_in(std::optional<std::filesystem::path> const& office_dir);
[[nodiscard]] Result<std::vector<std::filesystem::path>>
resolve_office_skill_dirs(shell::AppHandle const& app);
// Whether each office skill folder holds a regular "SKILL.md"; nothing is canonicalised.
[[nodiscard]] bool office_skills_present_in(std::optional<std::filesystem::path> const& office_dir);
[[nodiscard]] bool office_skills_present(shell::AppHandle const& app);

// The roots of a search, in order: the office skills folder, "~/.tarvex/skills", the shared
// "skills" folder of the application data directory, the plugins' skill folders. A base that
// is unknown drops its entries.
[[nodiscard]] std::vector<std::filesystem::path>
skills_root_dirs(std::optional<std::filesystem::path> const& resource_dir, std::optional<std::filesystem::path> const& home,
                 std::optional<std::filesystem::path> const& app_data_dir);
// The same with the plugins' skill folders given (what a run reads of the plugins), in their place.
// Of the plugins' folders, one that holds a "SKILL.md" of its own is given as that file: the one
// skill, as the runtime reads such a folder.
[[nodiscard]] std::vector<std::filesystem::path>
skills_root_dirs(std::optional<std::filesystem::path> const& resource_dir, std::optional<std::filesystem::path> const& home,
                 std::optional<std::filesystem::path> const& app_data_dir,
                 std::vector<std::filesystem::path> plugin_skill_dirs);
[[nodiscard]] std::vector<std::filesystem::path> resolve_skills_root_dir(shell::AppHandle const& app);
// The bases of those roots, kept by a reader that forms the roots afresh whenever it needs them,
// so that a plugin's skills enabled since start-up are among them.
struct SkillRootBases {
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> home_dir;
    std::optional<std::filesystem::path> app_data_dir;
};
[[nodiscard]] SkillRootBases skill_root_bases(shell::AppHandle const& app);
[[nodiscard]] std::vector<std::filesystem::path> skills_root_dirs(SkillRootBases const& bases);

// The search roots followed by the profile's own skills folder, that folder and its review
// folder; "技能目录不可用: " + why when the application data directory is unknown.
[[nodiscard]] Result<ProfileSkillPaths>
resolve_profile_skills_dir(shell::AppHandle const& app, std::string_view account_id, std::string_view profile_id);

// The text of a SKILL.md as the program reads it: decoded by the program's shared text decoding,
// LF line ends, no byte order mark.
[[nodiscard]] std::string skill_md_text(std::string_view bytes);
// The skill of one folder from its "SKILL.md" front matter, the file decoded by the program's
// shared text decoding; none when the file cannot be read, the folder name is not valid Unicode
// or the body is blank.
[[nodiscard]] std::optional<DiscoveredSkill> parse_skill_front_matter(std::filesystem::path const& folder);
// The same from the bytes of the SKILL.md of the folder `target`, read by the caller.
[[nodiscard]] std::optional<DiscoveredSkill> skill_of_skill_md(std::string_view bytes,
                                                               std::filesystem::path const& target);
// The same for a copy in its staging folder `folder`, named and placed as the folder `target` it
// is about to become: a front matter without a name gives the target's name, not the staging one's.
[[nodiscard]] std::optional<DiscoveredSkill> parse_staged_skill_front_matter(std::filesystem::path const& folder,
                                                                             std::filesystem::path const& target);
// The same, or "技能目录必须包含非空 SKILL.md：" + the folder path.
[[nodiscard]] Result<DiscoveredSkill> require_skill_front_matter(std::filesystem::path const& folder);
[[nodiscard]] Result<DiscoveredSkill> require_staged_skill_front_matter(std::filesystem::path const& folder,
                                                                        std::filesystem::path const& target);
// When the program wrote the copy of a skill in a folder, to choose among the folders of one root
// that hold one skill name: the time its import, install or store write recorded in the copy's
// metadata file (its "updatedAtMs"), which no chmod, copy of the data folder or hard-link backup
// changes; a copy without one (made by hand, or by an older version) counts as written first.
// Then the folder's name in the order imports number copies ("report", "report-1", ...,
// "report-10"), so that of copies recorded within one millisecond the one an import named later
// counts as later.
struct SkillCopyWritten {
    std::int64_t recorded_ms = 0; // 0 when the metadata file records none
    std::string folder;           // the folder's own name
};
[[nodiscard]] SkillCopyWritten skill_copy_written(std::filesystem::path const& folder);
[[nodiscard]] bool written_before(SkillCopyWritten const& earlier, SkillCopyWritten const& later);

// A skill folder found directly under the `root`-th root of a search.
struct SkillCopy {
    DiscoveredSkill skill;
    std::size_t root = 0;
};
// The one rule of which copy of a name counts, that the listing, the agent binding, the agent's
// tools, proposals and the uninstall all choose by: the copy under the last root that holds one
// (the search order: office, home, shared, plugins, then the profile's own folder), and of that
// root's copies the one written last. `copies` (at least one) all hold one name.
[[nodiscard]] SkillCopy const& counting_copy(std::span<SkillCopy const> copies);
// The copy that counts for each name the roots hold, sorted by name in byte order. Skills are the
// direct sub-folders of each root (links followed) that parse_skill_front_matter reads; folders
// whose name begins with "." (staging folders of installs and imports) are none. A root that is a
// "SKILL.md" file is the one skill of its folder (skills_root_dirs gives a plugin's skill folder
// so); a folder root is a folder of skills, whatever lies in it besides. Never fails.
[[nodiscard]] std::vector<SkillCopy> resolve_skill_copies(std::vector<std::filesystem::path> const& roots);
// The same with each folder's skill read by `read` (which must read it as
// parse_skill_front_matter does), for a reader that takes more of each folder in the same pass.
using SkillFolderReader = std::function<std::optional<DiscoveredSkill>(std::filesystem::path const& folder)>;
[[nodiscard]] std::vector<SkillCopy> resolve_skill_copies(std::vector<std::filesystem::path> const& roots,
                                                          SkillFolderReader const& read);
// The copy that counts for one name, reading the roots from the last only as far as the first
// that holds it; none when no root does.
[[nodiscard]] std::optional<SkillCopy> resolve_skill_copy(std::vector<std::filesystem::path> const& roots,
                                                          std::string_view name);
// The same, as discovered skills.
[[nodiscard]] std::vector<DiscoveredSkill> discover_installed_skills(std::vector<std::filesystem::path> const& roots);
// The same as the user's listing shows them, each with what the staging makes of its folder.
[[nodiscard]] std::vector<SkillInfo> list_installed_skill_summaries(std::vector<std::filesystem::path> const& roots);
// Why a run's staging cannot take the folder, as the digest it stages by reads it
// (walk_skill_folder, without reading the files); none when it can.
[[nodiscard]] std::optional<std::string> skill_folder_not_staged(std::filesystem::path const& folder);

[[nodiscard]] SkillInfo skill_info(DiscoveredSkill const& skill);

} // namespace tarvex::skills
