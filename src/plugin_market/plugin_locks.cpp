#include "plugin_market/plugin_locks.hpp"

#include "core/crypto.hpp"
#include "core/json_read.hpp"
#include "core/path_inside.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace tarvex::plugin_market {
namespace fs = std::filesystem;
namespace {

std::expected<std::string, std::string> read_text(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::unexpected("cannot open " + file.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A relative path of plain segments, a leading "./" allowed; none for anything else.
std::optional<fs::path> plain_relative_path(std::string_view text)
{
    if (text.starts_with("./"))
        text.remove_prefix(2);
    fs::path out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        auto segment = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!segment.empty()) {
            if (segment == "." || segment == ".." || segment.find('\\') != std::string_view::npos)
                return std::nullopt;
            out /= std::string(segment);
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

} // namespace

bool admitted_to_agent_runtime(PluginInstallLock const& lock)
{
    return lock.enabled && (lock.authentication_policy != "ON_INSTALL" || lock.has_component("mcp"));
}

bool PluginInstallLock::has_component(std::string_view kind) const
{
    return std::any_of(components.begin(), components.end(), [&](auto const& c) { return c.kind == kind; });
}

std::expected<PluginInstallLock, std::string> read_plugin_install_lock(fs::path const& folder)
{
    auto text = read_text(folder / plugin_lock_file_name);
    if (!text)
        return std::unexpected(text.error());
    auto document = parse_json_document(*text);
    if (!document)
        return std::unexpected(document.error().message);
    auto const& root = document->root;
    if (!root.is_object())
        return std::unexpected(invalid_type_text(root, "struct PluginInstallLock"));
    JsonRecordReader reader(root, json::json_pointer(), *document, {.record = "PluginInstallLock"});
    PluginInstallLock lock;
    lock.plugin_id = reader.required<std::string>("pluginId", json_member_reader<std::string>());
    lock.name = reader.required<std::string>("name", json_member_reader<std::string>());
    lock.version = reader.required<std::string>("version", json_member_reader<std::string>());
    lock.enabled = reader.required<bool>("enabled", json_member_reader<bool>());
    auto source = reader.required<json>("source", json_member_reader<json>());
    lock.authentication_policy = reader.defaulted<std::string>("authenticationPolicy", json_member_reader<std::string>());
    auto components = reader.required<json>("components", json_member_reader<json>());
    auto mcp_server_ids = reader.defaulted<json>("mcpServerIds", json_member_reader<json>());
    lock.content_hash = reader.defaulted<std::string>("contentHash", json_member_reader<std::string>());
    auto files = reader.required<json>("files", json_member_reader<json>());
    if (auto failure = reader.error())
        return std::unexpected(*failure);
    auto commit = source.is_object() ? source.find("commit") : source.end();
    if (!source.is_object() || commit == source.end() || !commit->is_string())
        return std::unexpected(std::string("PluginInstallLock: source without commit"));
    lock.commit = commit->get<std::string>();
    if (!components.is_array() || !files.is_array() || !(mcp_server_ids.is_object() || mcp_server_ids.is_null()))
        return std::unexpected(std::string("PluginInstallLock: malformed components, files or mcpServerIds"));
    for (auto const& component : components) {
        auto kind = component.is_object() ? component.find("kind") : component.end();
        auto path = component.is_object() ? component.find("path") : component.end();
        if (!component.is_object() || kind == component.end() || !kind->is_string() || path == component.end() ||
            !path->is_string())
            return std::unexpected(std::string("PluginInstallLock: malformed component"));
        lock.components.push_back({kind->get<std::string>(), path->get<std::string>()});
    }
    for (auto const& [key, value] : mcp_server_ids.items()) {
        if (!value.is_string())
            return std::unexpected(std::string("PluginInstallLock: malformed mcpServerIds"));
        lock.mcp_server_ids.emplace(key, value.get<std::string>());
    }
    for (auto const& file : files) {
        auto path = file.is_object() ? file.find("path") : file.end();
        auto sha = file.is_object() ? file.find("sha256") : file.end();
        auto bytes = file.is_object() ? file.find("bytes") : file.end();
        if (!file.is_object() || path == file.end() || !path->is_string() || sha == file.end() || !sha->is_string() ||
            bytes == file.end() || !bytes->is_number_unsigned())
            return std::unexpected(std::string("PluginInstallLock: malformed file"));
        lock.files.push_back({path->get<std::string>(), sha->get<std::string>(), bytes->get<std::uint64_t>()});
    }
    return lock;
}

std::vector<InstalledPluginLock> list_installed_plugin_locks(fs::path const& app_data_dir)
{
    std::vector<InstalledPluginLock> out;
    std::error_code error;
    fs::directory_iterator it(app_data_dir / "plugins", error);
    if (error)
        return out;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        auto const& entry = *it;
        auto name = entry.path().filename().string();
        if (name.starts_with(".") || !entry.is_directory(error))
            continue;
        if (auto lock = read_plugin_install_lock(entry.path()))
            out.push_back({entry.path(), std::move(*lock)});
    }
    return out;
}

std::vector<fs::path> list_plugin_skill_dirs(fs::path const& app_data_dir)
{
    std::vector<fs::path> out;
    for (auto const& installed : list_installed_plugin_locks(app_data_dir)) {
        if (!admitted_to_agent_runtime(installed.lock))
            continue;
        for (auto const& component : installed.lock.components) {
            if (component.kind != "skill")
                continue;
            auto relative = plain_relative_path(component.path);
            std::error_code error;
            if (relative && fs::is_directory(installed.folder / *relative, error))
                out.push_back(installed.folder / *relative);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::expected<AgentPluginSnapshot, std::string> build_agent_plugin_snapshot(fs::path const& app_data_dir,
                                                                            std::vector<std::string> selection)
{
    std::sort(selection.begin(), selection.end());
    selection.erase(std::unique(selection.begin(), selection.end()), selection.end());
    fs::path root;
    if (!selection.empty()) {
        std::error_code error;
        root = fs::canonical(app_data_dir / "plugins", error);
        if (error)
            return std::unexpected("插件安装根目录不可用: " + error.message());
    }
    std::map<std::string, InstalledPluginLock> by_id;
    for (auto& installed : list_installed_plugin_locks(app_data_dir))
        by_id.insert_or_assign(installed.lock.plugin_id, std::move(installed));

    AgentPluginSnapshot snapshot;
    // The digest document: entries, resources by kind, owned files by plugin, MCP sources.
    using ordered = nlohmann::ordered_json;
    ordered entries = ordered::array();
    ordered files_by_plugin = ordered::object(); // ids arrive in byte order

    for (auto const& id : selection) {
        auto found = by_id.find(id);
        if (found == by_id.end())
            return std::unexpected("Agent 选择了未安装的插件: " + id);
        auto const& [folder, lock] = found->second;
        std::error_code error;
        auto resolved = fs::canonical(folder, error);
        if (error)
            return std::unexpected("插件安装目录不可用: " + error.message());
        if (!path_is_inside(resolved, root, FolderItself::Inside))
            return std::unexpected("插件安装目录逃逸: " + id);
        if (!lock.enabled)
            return std::unexpected("Agent 选择了未启用的插件: " + id);
        if (lock.authentication_policy == "ON_INSTALL" && !lock.has_component("mcp"))
            return std::unexpected("插件尚未完成安装时认证: " + id);
        auto files = lock.files;
        std::stable_sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.path < b.path; });
        ordered file_list = ordered::array();
        for (auto const& file : files) {
            ordered member;
            member["path"] = file.path;
            member["sha256"] = file.sha256;
            member["bytes"] = file.bytes;
            file_list.push_back(std::move(member));
        }
        files_by_plugin[id] = std::move(file_list);
        entries.push_back(ordered::array({id, lock.name, lock.version, lock.commit, lock.content_hash}));
        snapshot.plugins.push_back({id, lock.name, lock.version, lock.commit, lock.content_hash, folder});
    }
    ordered document =
        ordered::array({std::move(entries), ordered::object(), std::move(files_by_plugin), ordered::array()});
    std::string text;
    try {
        text = document.dump();
    } catch (nlohmann::json::exception const& error) {
        return std::unexpected(std::string("序列化 Agent 插件快照失败: ") + error.what());
    }
    snapshot.digest = hex_lower(sha256(text));
    return snapshot;
}

} // namespace tarvex::plugin_market
