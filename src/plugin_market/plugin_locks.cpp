#include "plugin_market/plugin_locks.hpp"

#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/path_inside.hpp"
#include "core/text.hpp"
#include "plugin_market/bundle_declarations.hpp"
#include "plugin_market/plugin_paths.hpp"
#include "plugin_market/plugin_resources.hpp"
#include "plugin_market/plugin_runtime.hpp"

#include <algorithm>
#include <set>
#include <system_error>

namespace tarvex::plugin_market {
namespace fs = std::filesystem;
namespace {

// A lock lists every file of its plugin; this bounds one that is not a lock at all.
constexpr std::size_t max_lock_file_bytes = 32 << 20;

// A relative path of plain segments under the plugin rule; none for anything else.
std::optional<fs::path> plain_relative_path(std::string_view text)
{
    auto normalized = normalize_plugin_relative_path(text);
    if (!normalized)
        return std::nullopt;
    fs::path out;
    for (auto const& segment : plugin_path_segments(*normalized))
        out /= segment;
    if (out.empty())
        return std::nullopt;
    return out;
}

// ".<name>.<uuid>.tmp": what an interrupted write of `name` leaves beside it.
bool is_leftover_temporary(std::string_view file, std::string_view name)
{
    constexpr std::size_t uuid_length = 36;
    if (!file.starts_with('.') || !file.ends_with(".tmp"))
        return false;
    file.remove_prefix(1);
    file.remove_suffix(4);
    return file.size() == name.size() + 1 + uuid_length && file.starts_with(name) && file[name.size()] == '.';
}

void remove_leftover_temporaries(fs::path const& target)
{
    auto const name = target.filename().string();
    std::error_code error;
    fs::directory_iterator it(target.parent_path(), error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        auto file = it->path().filename().string();
        std::error_code ignored;
        if (is_leftover_temporary(file, name) && it->is_regular_file(ignored))
            fs::remove(it->path(), ignored);
    }
}

} // namespace

bool admitted_to_agent_runtime(PluginInstallLock const& lock)
{
    return lock.enabled &&
           (lock.authentication_policy != "ON_INSTALL" || lock.has_component(PluginComponentKind::Mcp));
}

std::expected<PluginInstallLock, std::string> read_plugin_lock(fs::path const& folder)
{
    auto text = read_regular_file(folder / plugin_lock_file_name, max_lock_file_bytes);
    if (!text)
        return std::unexpected("读取插件 lock 失败: " + text.error().message());
    auto lock = parse_plugin_install_lock(*text);
    if (!lock)
        return std::unexpected("插件 lock 无效: " + lock.error());
    return lock;
}

std::expected<void, std::string> write_plugin_data(fs::path const& target, ordered_json const& record)
{
    auto const parent = target.parent_path();
    if (parent.empty() || !target.has_filename())
        return std::unexpected(std::string("目标路径缺少父目录"));
    std::error_code error;
    fs::create_directories(parent, error);
    if (error)
        return std::unexpected("创建插件目录失败: " + AppError::io_from_errno(error.value()).message());
    std::string text;
    try {
        text = record.dump(2);
    } catch (nlohmann::json::exception const& thrown) {
        return std::unexpected(std::string("序列化插件数据失败: ") + thrown.what());
    }
    // Writes of one target are serialised by their callers' locks, so a hidden sibling of its
    // name is what a crash left behind.
    remove_leftover_temporaries(target);
    auto written = write_file_atomically_staged(target, text);
    if (!written) {
        auto const& failure = written.error();
        auto prefix = failure.stage == AtomicWriteStage::Temporary ? "写入插件临时文件失败: " : "提交插件数据失败: ";
        return std::unexpected(prefix + failure.error.message());
    }
    return {};
}

std::vector<InstalledPluginLock> list_installed_plugin_locks(fs::path const& app_data_dir)
{
    std::vector<InstalledPluginLock> out;
    auto root = resolve_data_folder(app_data_dir, plugins_dir(app_data_dir));
    if (!root)
        return out;
    std::error_code error;
    fs::directory_iterator it(*root, error);
    if (error)
        return out;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        auto const& entry = *it;
        auto name = entry.path().filename().string();
        std::error_code kind_error;
        if (name.starts_with(".") || !entry.is_directory(kind_error))
            continue;
        if (auto lock = read_plugin_lock(plugins_dir(app_data_dir) / entry.path().filename()))
            out.push_back({plugins_dir(app_data_dir) / entry.path().filename(), std::move(*lock)});
    }
    return out;
}

std::optional<InstalledPluginLock> find_installed_plugin(std::vector<InstalledPluginLock> const& listing,
                                                         std::string_view reference)
{
    for (auto const& installed : listing)
        if (installed.lock.plugin_id == reference || installed.lock.name == reference)
            return installed;
    return std::nullopt;
}

std::vector<fs::path> list_enabled_plugin_skill_dirs(fs::path const& app_data_dir)
{
    std::vector<fs::path> out;
    for (auto const& installed : list_installed_plugin_locks(app_data_dir)) {
        auto const& lock = installed.lock;
        if (!admitted_to_agent_runtime(lock))
            continue;
        for (auto const& component : lock.components) {
            if (component.kind != PluginComponentKind::Skill)
                continue;
            // The switch decides; a component without one is on.
            auto state = lock.component_states.find(component_state_key(component.kind, component.path));
            if (state != lock.component_states.end() && !state->second)
                continue;
            auto relative = plain_relative_path(component.path);
            std::error_code error;
            if (relative && fs::is_directory(installed.folder / *relative, error))
                out.push_back(installed.folder / *relative);
        }
    }
    // fs::path compares and equals component by component.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> list_broken_plugin_installs(fs::path const& app_data_dir)
{
    std::vector<std::string> out;
    auto root = resolve_data_folder(app_data_dir, plugins_dir(app_data_dir));
    if (!root)
        return out;
    std::error_code error;
    fs::directory_iterator it(*root, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code kind_error;
        if (!it->is_directory(kind_error))
            continue;
        auto name = utf8_lossy(it->path().filename().native());
        if (name.starts_with("."))
            continue;
        if (auto lock = read_plugin_lock(it->path()); !lock)
            out.push_back(name + ": " + lock.error());
    }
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
        root = fs::canonical(plugins_dir(app_data_dir), error);
        if (error)
            return std::unexpected("插件安装根目录不可用: " + error.message());
    }
    // An empty selection reads nothing at all: its snapshot is the empty one.
    std::map<std::string, InstalledPluginLock> by_id;
    if (!selection.empty())
        for (auto& installed : list_installed_plugin_locks(app_data_dir))
            by_id.insert_or_assign(installed.lock.plugin_id, std::move(installed)); // the later listing wins

    AgentPluginSnapshot snapshot;
    std::vector<fs::path>* const paths_of_kind[] = {&snapshot.skill_paths, &snapshot.extension_paths,
                                                    &snapshot.prompt_paths, &snapshot.theme_paths};
    // The digest document: entries, resources by kind folder, owned files by plugin, MCP sources.
    using ordered = nlohmann::ordered_json;
    ordered entries = ordered::array();
    std::map<std::string, std::vector<std::string>> resources_by_folder; // folder names in byte order
    ordered files_by_plugin = ordered::object();                        // ids arrive in byte order
    std::set<std::string> mcp_sources;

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
        if (lock.authentication_policy == "ON_INSTALL" && !lock.has_component(PluginComponentKind::Mcp))
            return std::unexpected("插件尚未完成安装时认证: " + id);
        if (auto intact = verify_plugin_integrity(folder, lock.files); !intact)
            return std::unexpected(std::move(intact).error());
        // Built or reused; a reused one is verified again inside, never trusted by its marker.
        auto runtime_dir = project_plugin_runtime(app_data_dir, folder, lock);
        if (!runtime_dir)
            return std::unexpected(std::move(runtime_dir).error());

        std::optional<fs::path> canonical_runtime_dir;
        for (auto const kind : plugin_resource_kinds) {
            auto resources = resolve_plugin_resources(folder, lock, kind);
            if (!resources)
                return std::unexpected(std::move(resources).error());
            for (auto const& declared : *resources) {
                auto normalized = normalize_plugin_relative_path(declared);
                if (!normalized)
                    return std::unexpected(std::move(normalized).error());
                auto joined = *runtime_dir;
                for (auto const& segment : plugin_path_segments(*normalized))
                    joined /= segment;
                if (!fs::exists(fs::status(joined, error)) || error)
                    return std::unexpected("插件运行时资源投影缺失: " + id + "/" + declared);
                // The run reads what the path reaches: a link may not lead it out of the projection.
                if (!canonical_runtime_dir)
                    canonical_runtime_dir = fs::canonical(*runtime_dir, error);
                auto reached = fs::canonical(joined, error);
                if (error || !path_is_inside(reached, *canonical_runtime_dir, FolderItself::Inside))
                    return std::unexpected("插件路径越界: " + id + "/" + declared);
                resources_by_folder[std::string(plugin_resource_folder(kind))].push_back(id + '\0' + declared);
                paths_of_kind[static_cast<std::size_t>(kind)]->push_back(std::move(joined));
            }
        }

        auto declarations = read_bundle_mcp_declarations(folder, lock);
        if (!declarations)
            return std::unexpected(std::move(declarations).error());
        for (auto const& declaration : *declarations) {
            // A source the lifecycle registered under another id would reach a server it never
            // activated.
            auto recorded = lock.mcp_server_ids.find(declaration.declared_name);
            if (recorded != lock.mcp_server_ids.end() && recorded->second != declaration.mcp_plugin_id)
                return std::unexpected("Bundle MCP source ID 与安装锁不一致: " + id + "/" + declaration.declared_name);
            mcp_sources.insert("mcp:" + declaration.mcp_plugin_id);
        }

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
        entries.push_back(ordered::array({id, lock.name, lock.version, lock.source.commit, lock.content_hash}));
        snapshot.plugins.push_back({id, lock.name, lock.version, lock.source.commit, lock.content_hash, *runtime_dir});
    }

    for (auto* paths : paths_of_kind) {
        std::sort(paths->begin(), paths->end()); // component by component
        paths->erase(std::unique(paths->begin(), paths->end()), paths->end());
    }
    ordered resources = ordered::object();
    for (auto& [folder_name, texts] : resources_by_folder) {
        std::sort(texts.begin(), texts.end());
        texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
        resources[folder_name] = texts;
    }
    snapshot.mcp_sources.assign(mcp_sources.begin(), mcp_sources.end());

    ordered document = ordered::array(
        {std::move(entries), std::move(resources), std::move(files_by_plugin), ordered(snapshot.mcp_sources)});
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
