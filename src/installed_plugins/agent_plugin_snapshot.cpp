#include "installed_plugins/agent_plugin_snapshot.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "core/crypto.hpp"
#include "core/error_retell.hpp"
#include "core/path_inside.hpp"
#include "installed_plugins/bundle_declarations.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "installed_plugins/plugin_resources.hpp"
#include "installed_plugins/plugin_runtime.hpp"

namespace tarvex::installed_plugins {

namespace fs = std::filesystem;

Result<AgentPluginSnapshot> build_agent_plugin_snapshot(fs::path const& app_data_dir, std::vector<std::string> selection)
{
    std::sort(selection.begin(), selection.end());
    selection.erase(std::unique(selection.begin(), selection.end()), selection.end());
    fs::path root;
    if (!selection.empty()) {
        std::error_code error;
        root = fs::canonical(plugins_dir(app_data_dir), error);
        if (error)
            return std::unexpected(with_message_prefix("插件安装根目录不可用: ", AppError::io(io_error_kind_from_errno(error.value()), error.message())));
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
            return std::unexpected(AppError::invalid_input("Agent 选择了未安装的插件: " + id));
        auto const& [folder, lock] = found->second;
        std::error_code error;
        auto resolved = fs::canonical(folder, error);
        if (error)
            return std::unexpected(with_message_prefix("插件安装目录不可用: ", AppError::io(io_error_kind_from_errno(error.value()), error.message())));
        if (!path_is_inside(resolved, root, FolderItself::Inside))
            return std::unexpected(AppError::security_violation("插件安装目录逃逸: " + id));
        if (!lock.enabled)
            return std::unexpected(AppError::invalid_input("Agent 选择了未启用的插件: " + id));
        if (lock.authentication_policy == "ON_INSTALL" && !lock.has_component(PluginComponentKind::Mcp))
            return std::unexpected(AppError::invalid_input("插件尚未完成安装时认证: " + id));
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
                auto joined = TRY(projected_resource_path(*runtime_dir, declared));
                if (!fs::exists(fs::status(joined, error)) || error)
                    return std::unexpected(AppError::validation("插件运行时资源投影缺失: " + id + "/" + declared));
                // The run reads what the path reaches: a link may not lead it out of the projection.
                if (!canonical_runtime_dir)
                    canonical_runtime_dir = fs::canonical(*runtime_dir, error);
                auto reached = fs::canonical(joined, error);
                if (error || !path_is_inside(reached, *canonical_runtime_dir, FolderItself::Inside))
                    return std::unexpected(AppError::security_violation("插件路径越界: " + id + "/" + declared));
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
                return std::unexpected(
                    AppError::validation("Bundle MCP source ID 与安装锁不一致: " + id + "/" + declaration.declared_name));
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
        return std::unexpected(AppError::serialization(std::string("序列化 Agent 插件快照失败: ") + error.what()));
    }
    snapshot.digest = hex_lower(sha256(text));
    return snapshot;
}

} // namespace tarvex::installed_plugins
