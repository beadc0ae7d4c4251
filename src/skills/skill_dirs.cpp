#include "skills/skill_dirs.hpp"

#include "core/text.hpp"
#include "platform/paths.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugin_market/plugin_locks.hpp"

#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace tarvex::skills {
namespace fs = std::filesystem;
namespace {

bool regular_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

std::string_view trim_quotes(std::string_view text)
{
    while (!text.empty() && (text.front() == '"' || text.front() == '\''))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '"' || text.back() == '\''))
        text.remove_suffix(1);
    return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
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

std::expected<std::vector<fs::path>, std::string> office_skill_dirs_in(std::optional<fs::path> const& office_dir)
{
    if (!office_dir)
        return std::unexpected(std::string("Office Skill 资源目录不可用"));
    std::vector<fs::path> out;
    for (auto name : office_skill_names) {
        auto folder = *office_dir / name;
        if (!regular_file(folder / "SKILL.md"))
            return std::unexpected("Office Skill 缺失: " + std::string(name));
        std::error_code error;
        auto canonical = fs::canonical(folder, error);
        if (error)
            return std::unexpected("Office Skill 路径不可用 " + std::string(name) + ": " + error.message());
        out.push_back(std::move(canonical));
    }
    return out;
}

std::expected<std::vector<fs::path>, std::string> resolve_office_skill_dirs(shell::AppHandle const& app)
{
    return office_skill_dirs_in(resolve_office_skills_resource_dir(app));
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
        for (auto& dir : plugin_market::list_plugin_skill_dirs(*app_data_dir))
            roots.push_back(std::move(dir));
    }
    return roots;
}

std::vector<fs::path> resolve_skills_root_dir(shell::AppHandle const& app)
{
    return skills_root_dirs(app.resource_dir(), platform::home_dir(), app.app_data_dir());
}

std::optional<DiscoveredSkill> parse_skill_front_matter(fs::path const& folder)
{
    std::ifstream in(folder / "SKILL.md", std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    // UTF-8 only: bytes that do not decode become U+FFFD.
    auto text = utf8_lossy(buffer.str());
    auto fallback = folder.filename().string();
    if (fallback.empty() || !is_valid_utf8(fallback))
        return std::nullopt;
    replace_all(text, "\r\n", "\n");
    while (text.starts_with(byte_order_mark))
        text.erase(0, byte_order_mark.size());

    std::optional<std::string> name;
    std::optional<std::string> description;
    std::string_view body = text;
    if (text.starts_with("---\n")) {
        std::string_view rest = std::string_view(text).substr(4);
        auto close = rest.find("\n---");
        if (close != std::string_view::npos) {
            auto block = rest.substr(0, close);
            body = rest.substr(close + 1 + 3);
            while (!body.empty() && (body.front() == '\n' || body.front() == '\r'))
                body.remove_prefix(1);
            std::size_t start = 0;
            while (start <= block.size()) {
                auto end = block.find('\n', start);
                auto line = block.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
                if (line.ends_with('\r'))
                    line.remove_suffix(1);
                if (auto colon = line.find(':'); colon != std::string_view::npos) {
                    auto key = trim_unicode_whitespace(line.substr(0, colon));
                    auto value = trim_quotes(trim_unicode_whitespace(line.substr(colon + 1)));
                    if (!value.empty()) {
                        if (key == "name")
                            name = std::string(value);
                        else if (key == "description")
                            description = std::string(value);
                    }
                }
                if (end == std::string_view::npos)
                    break;
                start = end + 1;
            }
        }
    }
    if (trim_unicode_whitespace(body).empty())
        return std::nullopt;
    return DiscoveredSkill{name.value_or(fallback), description.value_or(""), folder};
}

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

} // namespace tarvex::skills
