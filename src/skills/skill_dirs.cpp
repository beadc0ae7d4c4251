#include "skills/skill_dirs.hpp"

#include "core/staged_folder.hpp"

#include "core/file_io.hpp"
#include "core/text.hpp"
#include "ingest/text_decode.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "platform/paths.hpp"
#include "platform/shell/app_handle.hpp"
#include "skills/skill_digest.hpp"
#include "skills/skill_front_matter.hpp"

#include <map>
#include <system_error>

namespace tarvex::skills {
namespace fs = std::filesystem;
namespace {

bool regular_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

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
    std::vector<fs::path> roots;
    if (auto office = office_skills_resource_dir(resource_dir))
        roots.push_back(std::move(*office));
    if (home)
        roots.push_back(*home / ".tarvex" / "skills");
    if (app_data_dir) {
        roots.push_back(*app_data_dir / "skills");
        for (auto& dir : installed_plugins::list_enabled_plugin_skill_dirs(*app_data_dir))
            roots.push_back(std::move(dir));
    }
    return roots;
}

std::vector<fs::path> resolve_skills_root_dir(shell::AppHandle const& app)
{
    return skills_root_dirs(app.resource_dir(), platform::home_dir(), app.app_data_dir());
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
    // A FIFO or a device in its place is refused at once, and no skill folder may hold more
    // than the digest's bound.
    auto bytes = read_regular_file(folder / "SKILL.md", max_digest_bytes);
    if (!bytes)
        return std::nullopt;
    auto text = ingest::decode_text_bytes(*bytes).text;
    auto fallback = folder.filename().string();
    if (fallback.empty() || !is_valid_utf8(fallback))
        return std::nullopt;
    text = replace_every(text, "\r\n", "\n");
    // A run of marks goes in one cut, however long.
    std::size_t marks = 0;
    while (std::string_view(text).substr(marks).starts_with(byte_order_mark))
        marks += byte_order_mark.size();
    text.erase(0, marks);

    auto front_matter = read_skill_front_matter(text);
    if (trim_unicode_whitespace(front_matter.body).empty())
        return std::nullopt;
    return DiscoveredSkill{std::move(front_matter.name).value_or(fallback),
                           std::move(front_matter.description).value_or(""), folder};
}

Result<DiscoveredSkill> require_skill_front_matter(fs::path const& folder)
{
    if (auto skill = parse_skill_front_matter(folder))
        return std::move(*skill);
    return std::unexpected(AppError::validation("技能目录必须包含非空 SKILL.md：" + utf8_lossy(folder.string())));
}

SkillInfo skill_info(DiscoveredSkill const& skill) { return SkillInfo{skill.name, skill.description}; }

std::vector<DiscoveredSkill> discover_installed_skills(std::vector<fs::path> const& roots)
{
    std::map<std::string, DiscoveredSkill> by_name; // byte order of the names
    for (auto const& root : roots) {
        std::error_code error;
        fs::directory_iterator it(root, error);
        if (error)
            continue;
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error)
                break;
            if (it->path().filename().native().starts_with('.'))
                continue;
            std::error_code kind_error;
            if (!fs::is_directory(it->path(), kind_error))
                continue;
            if (auto skill = parse_skill_front_matter(it->path()))
                by_name.insert_or_assign(skill->name, std::move(*skill));
        }
    }
    std::vector<DiscoveredSkill> out;
    out.reserve(by_name.size());
    for (auto& [name, skill] : by_name)
        out.push_back(std::move(skill));
    return out;
}

std::vector<SkillInfo> list_installed_skill_summaries(std::vector<fs::path> const& roots)
{
    std::vector<SkillInfo> out;
    for (auto const& skill : discover_installed_skills(roots))
        out.push_back(skill_info(skill));
    return out;
}

void sweep_skill_staging_folders(fs::path const& skills_folder)
{
    for (auto const prefix : {installing_prefix, creating_prefix, uninstalling_prefix})
        install::sweep_staging_folders(skills_folder, prefix);
}

} // namespace tarvex::skills
