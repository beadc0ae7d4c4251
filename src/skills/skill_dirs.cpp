/*
 * Finds skill folders under an ordered list of roots, turns each SKILL.md into a skill, and
 * settles which copy counts when several share a name. The roots come from the resource, home and
 * application data directories, and a later root overrides an earlier one. One shared routine
 * turns a root into skills; the full listing and the lookup of a single name both build on it and
 * pass duplicates within one root to the same tie-break. Nothing found is kept here between calls,
 * so a result describes the folders as they were when read.
 */
#include "skills/skill_dirs.hpp"

#include "core/staged_folder.hpp"

#include "core/file_io.hpp"
#include "core/text.hpp"
#include "ingest/text_decode.hpp"
#include "installed_plugins/plugin_resources.hpp"
#include "platform/paths.hpp"
#include "platform/shell/app_handle.hpp"
#include "skills/procedural/skill_metadata.hpp"
#include "skills/procedural/skill_tree.hpp"
#include "skills/skill_digest.hpp"
#include "skills/skill_front_matter.hpp"

#include <algorithm>
#include <map>
#include <system_error>

namespace tarvex::skills {
namespace fs = std::filesystem;
namespace {

bool regular_file(fs::path const& path)
{
    // The error_code overload makes a missing or unreachable path count as false instead of
    // throwing. Links are followed, so a link to a regular file passes.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// A folder name as imports number the copies of one folder: "report-12" is ("report", "12"), and a
// name without such a number is itself with no digits.
std::pair<std::string_view, std::string_view> numbered(std::string_view name)
{
    // The split is at the last dash, so "my-report-12" gives "my-report" and "12". A trailing dash
    // or a number starting with 0 ("report-", "report-01") leaves the name whole; written_before
    // relies on there being no leading zeros. Both results are views into the argument, which must
    // outlive them.
    auto const dash = name.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == name.size() || name[dash + 1] == '0')
        return {name, {}};
    auto const digits = name.substr(dash + 1);
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return {name, {}};
    return {name.substr(0, dash), digits};
}

} // namespace

std::optional<fs::path> office_skills_resource_dir(std::optional<fs::path> const& resource_dir)
{
    if (!resource_dir)
        return std::nullopt;
    auto direct = *resource_dir / "office-skills";
    std::error_code error;
    if (fs::is_directory(direct, error))
        return direct;
    return *resource_dir / "resources" / "office-skills";
}

std::optional<fs::path> resolve_office_skills_resource_dir(shell::AppHandle const& app)
{
    return office_skills_resource_dir(app.resource_dir());
}

Result<std::vector<fs::path>> office_skill_dirs_in(std::optional<fs::path> const& office_dir)
{
    if (!office_dir)
        return std::unexpected(AppError::config("Office Skill 资源目录不可用"));
    std::vector<fs::path> out;
    // One missing or unresolvable skill fails the whole call, so a caller never gets a partial
    // list. On success the folders stand in the order of office_skill_names.
    for (auto name : office_skill_names) {
        auto folder = *office_dir / name;
        if (!regular_file(folder / "SKILL.md"))
            return std::unexpected(AppError::io(IoErrorKind::NotFound, "Office Skill 缺失: " + std::string(name)));
        std::error_code error;
        auto canonical = fs::canonical(folder, error);
        if (error)
            return std::unexpected(AppError::io(io_error_kind_from_errno(error.value()),
                                                "Office Skill 路径不可用 " + std::string(name) + ": " + error.message()));
        out.push_back(std::move(canonical));
    }
    return out;
}

Result<std::vector<fs::path>> resolve_office_skill_dirs(shell::AppHandle const& app)
{
    return office_skill_dirs_in(resolve_office_skills_resource_dir(app));
}

bool office_skills_present_in(std::optional<fs::path> const& office_dir)
{
    if (!office_dir)
        return false;
    for (auto name : office_skill_names)
        if (!regular_file(*office_dir / name / "SKILL.md"))
            return false;
    return true;
}

bool office_skills_present(shell::AppHandle const& app)
{
    return office_skills_present_in(resolve_office_skills_resource_dir(app));
}

std::vector<fs::path> skills_root_dirs(std::optional<fs::path> const& resource_dir, std::optional<fs::path> const& home,
                                       std::optional<fs::path> const& app_data_dir)
{
    // The enabled plugins are listed again on each call, so a plugin enabled since the last call
    // shows up. Without an application data directory there is nowhere to look them up, and the
    // list is empty.
    return skills_root_dirs(resource_dir, home, app_data_dir,
                            app_data_dir ? installed_plugins::list_enabled_plugin_skill_dirs(*app_data_dir)
                                         : std::vector<fs::path>{});
}

std::vector<fs::path> skills_root_dirs(std::optional<fs::path> const& resource_dir, std::optional<fs::path> const& home,
                                       std::optional<fs::path> const& app_data_dir, std::vector<fs::path> plugin_skill_dirs)
{
    // The order of these pushes is the precedence: resolve_skill_copies lets a later root replace
    // a name held by an earlier one, so a "pdf" in the home folder hides the office "pdf".
    // Reordering them changes which skill wins.
    std::vector<fs::path> roots;
    if (auto office = office_skills_resource_dir(resource_dir))
        roots.push_back(std::move(*office));
    if (home)
        roots.push_back(*home / ".tarvex" / "skills");
    // The plugin folders are added inside this branch, so a list passed in by the caller is
    // dropped too when the application data directory is unknown.
    if (app_data_dir) {
        roots.push_back(*app_data_dir / "skills");
        for (auto& dir : plugin_skill_dirs) {
            // A plugin may name a skill's own folder among its skills, as the runtime reads one.
            if (dir.filename() != "SKILL.md" && regular_file(dir / "SKILL.md"))
                dir /= "SKILL.md";
            roots.push_back(std::move(dir));
        }
    }
    return roots;
}

std::vector<fs::path> resolve_skills_root_dir(shell::AppHandle const& app)
{
    return skills_root_dirs(skill_root_bases(app));
}

SkillRootBases skill_root_bases(shell::AppHandle const& app)
{
    return {app.resource_dir(), platform::home_dir(), app.app_data_dir()};
}

std::vector<fs::path> skills_root_dirs(SkillRootBases const& bases)
{
    return skills_root_dirs(bases.resource_dir, bases.home_dir, bases.app_data_dir);
}

Result<ProfileSkillPaths> resolve_profile_skills_dir(shell::AppHandle const& app,
                                                                        std::string_view account_id,
                                                                        std::string_view profile_id)
{
    auto data_dir = app.app_data_dir();
    if (!data_dir)
        return std::unexpected(AppError::config("技能目录不可用: " + std::string(app_data_dir_unavailable)));
    SkillStoreConfig config;
    config.roots = resolve_skills_root_dir(app);
    config.data_dir = std::move(*data_dir);
    return profile_skill_store_paths(config, account_id, profile_id);
}

std::optional<DiscoveredSkill> parse_skill_front_matter(fs::path const& folder)
{
    return parse_staged_skill_front_matter(folder, folder);
}

std::optional<DiscoveredSkill> parse_staged_skill_front_matter(fs::path const& folder, fs::path const& target)
{
    // A FIFO or a device in its place is refused at once, and no skill folder may hold more
    // than the digest's bound.
    auto bytes = read_regular_file(folder / "SKILL.md", max_digest_bytes);
    // A missing, oversized or unreadable file all end as none here, so callers cannot tell these
    // cases apart.
    if (!bytes)
        return std::nullopt;
    return skill_of_skill_md(*bytes, target);
}

std::optional<DiscoveredSkill> skill_of_skill_md(std::string_view bytes, fs::path const& target)
{
    // The folder name is checked even when the front matter supplies a name, so a folder whose
    // name is not valid UTF-8 is never a skill. A target ending in a separator has an empty
    // filename and is refused as well.
    auto fallback = target.filename().string();
    if (fallback.empty() || !is_valid_utf8(fallback))
        return std::nullopt;
    auto const text = skill_md_text(bytes);
    auto front_matter = read_skill_front_matter(text);
    // A name and description alone are not enough: with nothing but whitespace after the front
    // matter, the folder does not count as a skill.
    if (trim_unicode_whitespace(front_matter.body).empty())
        return std::nullopt;
    return DiscoveredSkill{std::move(front_matter.name).value_or(fallback),
                           std::move(front_matter.description).value_or(""), target, front_matter.model_invocation};
}

Result<DiscoveredSkill> require_skill_front_matter(fs::path const& folder)
{
    return require_staged_skill_front_matter(folder, folder);
}

Result<DiscoveredSkill> require_staged_skill_front_matter(fs::path const& folder, fs::path const& target)
{
    if (auto skill = parse_staged_skill_front_matter(folder, target))
        return std::move(*skill);
    // The message names the folder that was read, which for a staged copy is the staging folder
    // and not the target.
    return std::unexpected(AppError::validation("技能目录必须包含非空 SKILL.md：" + utf8_lossy(folder.string())));
}

std::string skill_md_text(std::string_view bytes)
{
    auto text = replace_every(ingest::decode_text_bytes(bytes).text, "\r\n", "\n");
    // A run of marks goes in one cut, however long.
    std::size_t marks = 0;
    while (std::string_view(text).substr(marks).starts_with(byte_order_mark))
        marks += byte_order_mark.size();
    text.erase(0, marks);
    return text;
}

SkillInfo skill_info(DiscoveredSkill const& skill)
{
    // not_staged is left empty here, since finding it takes a walk of the folder;
    // list_installed_skill_summaries fills it in afterwards.
    return SkillInfo{skill.name, skill.description, skill.model_invocation};
}

SkillCopyWritten skill_copy_written(fs::path const& folder)
{
    SkillCopyWritten written;
    written.folder = folder.filename().string();
    // A file that is missing, over the size limit or not parseable leaves recorded_ms at 0, and a
    // negative time is raised to 0, so all of these rank as the oldest.
    if (auto bytes = read_regular_file(folder / skill_metadata_file_name, max_skill_file_bytes))
        if (auto metadata = parse_skill_metadata(*bytes))
            written.recorded_ms = std::max<std::int64_t>(metadata->updated_at_ms, 0);
    return written;
}

bool written_before(SkillCopyWritten const& earlier, SkillCopyWritten const& later)
{
    // The recorded time decides first; the folder name matters only when the times are equal, as
    // for two copies that both record none.
    if (earlier.recorded_ms != later.recorded_ms)
        return earlier.recorded_ms < later.recorded_ms;
    auto const [earlier_base, earlier_number] = numbered(earlier.folder);
    auto const [later_base, later_number] = numbered(later.folder);
    if (earlier_base != later_base)
        return earlier_base < later_base;
    // Digits are compared by length and then as text, which orders them as numbers without
    // converting them, so a long number cannot overflow. "report" (no digits) comes before
    // "report-2" (one), which comes before "report-10" (two), where plain text order would put
    // "report-10" before "report-2".
    if (earlier_number.size() != later_number.size())
        return earlier_number.size() < later_number.size();
    return earlier_number < later_number;
}

SkillCopy const& counting_copy(std::span<SkillCopy const> copies)
{
    // Taking the maximum of an empty span is undefined, so callers must pass at least one copy.
    // The returned reference points into the caller's span and is valid only as long as those
    // elements are.
    auto const last_root = std::ranges::max(copies, {}, &SkillCopy::root).root;
    SkillCopy const* counting = nullptr;
    SkillCopyWritten counting_written;
    for (auto const& copy : copies) {
        if (copy.root != last_root)
            continue;
        auto written = skill_copy_written(copy.skill.path);
        // The first copy of the last root is taken unconditionally, and a later one replaces it
        // only if strictly newer, so a full tie keeps the one met first.
        if (!counting || written_before(counting_written, written)) {
            counting = &copy;
            counting_written = std::move(written);
        }
    }
    return *counting;
}

namespace {

// Each skill of one root as `read` reads it: a root that is a skill's file is that one skill; a
// folder is a folder of skills, even one a stray SKILL.md lies in.
template <class Visit> void for_each_skill_of_root(fs::path const& root, SkillFolderReader const& read, Visit&& visit)
{
    // The name alone selects this branch. If no regular file is there, the root yields nothing and
    // is not searched as a folder.
    if (root.filename() == "SKILL.md") {
        if (regular_file(root))
            if (auto skill = read(root.parent_path()))
                visit(std::move(*skill));
        return;
    }
    std::error_code error;
    fs::directory_iterator it(root, error);
    // A root that does not exist or cannot be listed simply contributes no skills. A listing that
    // fails partway ends quietly too, keeping the skills already visited.
    if (error)
        return;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        // The staging prefixes all begin with a dot, so this also keeps half-written installs from
        // being offered as skills.
        if (it->path().filename().native().starts_with('.'))
            continue;
        std::error_code kind_error;
        if (!fs::is_directory(it->path(), kind_error))
            continue;
        if (auto skill = read(it->path()))
            visit(std::move(*skill));
    }
}

} // namespace

std::vector<SkillCopy> resolve_skill_copies(std::vector<fs::path> const& roots)
{
    return resolve_skill_copies(roots, parse_skill_front_matter);
}

std::vector<SkillCopy> resolve_skill_copies(std::vector<fs::path> const& roots, SkillFolderReader const& read)
{
    std::map<std::string, std::vector<SkillCopy>> by_name; // byte order of the names
    // Roots must be visited in ascending order: the visitor takes a differing root index to mean
    // an earlier root and discards its copies. With "pdf" under roots 0 and 1, the copy from root
    // 0 is cleared and the one from root 1 stays.
    for (std::size_t index = 0; index < roots.size(); ++index)
        for_each_skill_of_root(roots[index], read, [&by_name, index](DiscoveredSkill skill) {
            auto& copies = by_name[skill.name];
            // Only the last root that holds a name has a say.
            if (!copies.empty() && copies.front().root != index)
                copies.clear();
            copies.push_back({std::move(skill), index});
        });
    std::vector<SkillCopy> out;
    out.reserve(by_name.size());
    for (auto& [name, copies] : by_name)
        // A name held once needs no metadata read.
        out.push_back(copies.size() == 1 ? std::move(copies.front()) : counting_copy(copies));
    return out;
}

std::optional<SkillCopy> resolve_skill_copy(std::vector<fs::path> const& roots, std::string_view name)
{
    // The last root that holds the name decides, so the roots before it are never read.
    for (auto index = roots.size(); index-- > 0;) {
        std::vector<SkillCopy> copies;
        // The whole root is read even after a match, because a skill's name may come from its
        // front matter and differ from its folder's name, and because a second copy may be the
        // newer one.
        for_each_skill_of_root(roots[index], parse_skill_front_matter, [&](DiscoveredSkill skill) {
            if (skill.name == name)
                copies.push_back({std::move(skill), index});
        });
        if (!copies.empty())
            return copies.size() == 1 ? std::move(copies.front()) : counting_copy(copies);
    }
    return std::nullopt;
}

std::vector<DiscoveredSkill> discover_installed_skills(std::vector<fs::path> const& roots)
{
    std::vector<DiscoveredSkill> out;
    for (auto& copy : resolve_skill_copies(roots))
        out.push_back(std::move(copy.skill));
    return out;
}

std::vector<SkillInfo> list_installed_skill_summaries(std::vector<fs::path> const& roots)
{
    std::vector<SkillInfo> out;
    for (auto const& skill : discover_installed_skills(roots)) {
        out.push_back(skill_info(skill));
        // This walks the skill's whole folder, so the cost of a listing grows with the number of
        // files in the skills, though their contents are not read.
        out.back().not_staged = skill_folder_not_staged(skill.path);
    }
    return out;
}

std::optional<std::string> skill_folder_not_staged(fs::path const& folder)
{
    // The visitor accepts each file, so a failure can only come from the walk itself, such as a
    // 513th file. The reading mode must match the one digest_selected_skill uses, or the listing
    // and the staging would disagree about a folder.
    auto const walked = walk_skill_folder(folder, SkillTreeReading::AsTheRunReads,
                                          [](SkillFolderFile const&) -> Result<void> { return {}; });
    if (walked)
        return std::nullopt;
    return walked.error().message();
}

void sweep_skill_staging_folders(fs::path const& skills_folder)
{
    // A new kind of staging folder needs its prefix added here, or its leftovers stay on disk.
    // Import folders are covered by installing_prefix, which their longer prefix begins with.
    for (auto const prefix : {installing_prefix, creating_prefix, uninstalling_prefix})
        install::sweep_staging_folders(skills_folder, prefix);
}

} // namespace tarvex::skills
