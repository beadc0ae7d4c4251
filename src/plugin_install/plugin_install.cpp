#include "plugin_install/plugin_install.hpp"
#include "plugin_install/plugin_uninstall.hpp"

// Install and update of one plugin. The folders, all directly in "plugins" (N the plugin's name,
// U a fresh UUID):
//   N                      the installation folder, what every reader sees;
//   .installing-N-U        staging: the new version with its lock, until the swap;
//   .rollback-N-U          the previous installation, from the rollback point until the swap has
//                          succeeded (then deleted) or failed (then moved back);
//   .corrupt-N-U           a folder without a readable lock that an install moved aside; kept.
// (1) Every move is one rename that never replaces what is at its target, so a folder that
//     appeared meanwhile is neither lost nor merged.
// (2) Nothing of the previous installation is trusted but its enabled state, its component
//     states and its installation time; the new files are checked against the content hash the
//     market computed from the same commit before anything of them is used.
// (3) The operation runs inside the frame's lifecycle lock; only the extraction leaves the task,
//     for the blocking pool, with its own share of the archive and copies of the entry and path.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/error_retell.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/scope_guard.hpp"
#include "core/staged_folder.hpp"
#include "installed_plugins/bundle_declarations.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "plugin_market/repository_archive.hpp"

namespace tarvex::plugin_install {

namespace fs = std::filesystem;
using namespace plugin_market;
using namespace installed_plugins;

namespace {

constexpr std::string_view log_target = "tarvex::commands::plugin_market";
constexpr std::chrono::milliseconds download_time_limit{90'000};
// A staging folder this old belongs to no running operation: every operation holds the lock.
constexpr auto abandoned_staging_age = std::chrono::hours(1);

constexpr std::string_view staging_prefix = ".installing-";
constexpr std::string_view rollback_prefix = ".rollback-";
constexpr std::string_view quarantine_prefix = ".corrupt-";
constexpr std::size_t uuid_text_length = 36;

constexpr std::string_view install_message = "插件已安装；确认来源和权限后可启用。";
constexpr std::string_view scope_changed_message = "插件已更新；检测到组件或认证范围变化，已保持停用，需重新确认后启用。";
constexpr std::string_view updated_message = "插件已更新并固定到新的 Git commit。";
constexpr std::string_view content_mismatch_message = "插件内容与市场快照不一致，已拒绝安装。";

using Failure = std::unexpected<AppError>;

// A failed system call told after `prefix`, its errno kept as the kind.
Failure system_failure(std::string_view prefix, int error_number)
{
    return Failure(with_message_prefix(prefix, AppError::io_from_errno(error_number)));
}

AppError write_failure(std::string text) { return AppError::io(IoErrorKind::Other, std::move(text)); }

fs::path work_folder(fs::path const& plugins, std::string_view prefix, std::string const& name)
{
    return plugins / (std::string(prefix) + name + "-" + new_uuid_v4());
}

void remove_quietly(fs::path const& folder)
{
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// The plugin's name as its folder name: it must pass the relative-path rule and be one plain
// component by itself, not beginning with ".".
Result<std::string> safe_plugin_dir_name(std::string const& name)
{
    auto normalized = TRY(market_result(normalize_plugin_relative_path(name), &AppError::invalid_input));
    auto segments = plugin_path_segments(normalized);
    if (segments.size() != 1 || segments.front() != name || name.starts_with('.'))
        return Failure(AppError::invalid_input("插件名称不能用于安全安装目录: " + name));
    return name;
}

std::string joined_messages(std::vector<std::string> const& messages)
{
    std::string out;
    for (auto const& message : messages) {
        if (&message != &messages.front())
            out += ' ';
        out += message;
    }
    return out;
}

// What the swap and the lock compare of two component lists: kinds and switch keys. The in-use
// flags are the lookup's view of the installed lock, not part of the version, and differ between
// an entry and the lock it was installed from whenever the plugin is enabled.
std::set<std::pair<PluginComponentKind, std::string>> component_scope(std::vector<PluginComponent> const& components)
{
    std::set<std::pair<PluginComponentKind, std::string>> scope;
    for (auto const& component : components)
        scope.emplace(component.kind, component_state_key(component.kind, component.path));
    return scope;
}

// What a bundle server starts: a change of any of it needs the user's confirmation again.
using DeclarationScope =
    std::map<std::string, std::tuple<std::optional<std::string>, std::vector<std::string>, std::vector<std::string>,
                                     std::optional<std::string>>>;

DeclarationScope declaration_scope(std::vector<BundleMcpServer> const& servers)
{
    DeclarationScope scope;
    for (auto const& server : servers) {
        std::vector<std::string> env_names;
        for (auto const& [name, value] : server.env)
            env_names.push_back(name);
        scope[server.mcp_plugin_id] = {server.command, server.args, std::move(env_names), server.url};
    }
    return scope;
}

// The lock as the bundle check reads it: every MCP component on, so that every declared server
// is read and recorded, also those of components the user switched off.
PluginInstallLock with_every_mcp_component(PluginInstallLock lock)
{
    lock.enabled = true;
    for (auto const& component : lock.components)
        if (component.kind == PluginComponentKind::Mcp)
            lock.component_states[component_state_key(component.kind, component.path)] = true;
    return lock;
}

struct ExtractionOutcome {
    Result<std::vector<PluginOwnedFile>> files;
    std::optional<std::string> job_failure; // the job itself ended abnormally
};

// On the blocking pool: the plugin's folder extracted and validated into the staging folder, and
// its files held to the content hash the market computed from the same commit. The hash is
// defined over the repository's files, which is why it is taken from the archive read again
// rather than from the staged folder: the staged folder may also hold the generated
// compatibility descriptor. Any failure removes the staging folder.
ExtractionOutcome extract_and_check(std::shared_ptr<std::string const> const& archive, PluginMarketEntry const& entry,
                                    fs::path const& staging)
{
    try {
        auto const bytes = std::as_bytes(std::span(archive->data(), archive->size()));
        auto owned = market_result(validate_plugin_archive(bytes, entry, staging), &AppError::validation);
        if (owned) {
            auto repository = market_result(read_plugin_repository_archive(bytes), &AppError::validation);
            if (!repository)
                owned = Failure(std::move(repository).error());
            else if (plugin_content_hash(*repository, entry.source.plugin_path) != entry.content_hash)
                owned = Failure(AppError::validation(std::string(content_mismatch_message)));
        }
        if (!owned)
            remove_quietly(staging);
        return {std::move(owned), std::nullopt};
    } catch (std::exception const& thrown) {
        return {Failure(AppError::internal(std::string())), std::string(thrown.what())};
    }
}

PluginMarketEntry updated_entry(PluginMarketEntry entry, PluginInstallLock const& lock)
{
    entry.installed = true;
    entry.enabled = lock.enabled;
    entry.installed_version = lock.version;
    for (auto& component : entry.components)
        component.enabled = component_enabled(lock, component);
    return entry;
}

// "<prefix>N-U" as this operation names its work folders: N, when the rest is such a name.
std::optional<std::string> work_folder_plugin(std::string const& name, std::string_view prefix)
{
    if (!name.starts_with(prefix) || name.size() < prefix.size() + uuid_text_length + 2)
        return std::nullopt;
    auto const uuid = std::string_view(name).substr(name.size() - uuid_text_length);
    if (name[name.size() - uuid_text_length - 1] != '-' || !parse_uuid_text(uuid))
        return std::nullopt;
    auto plugin = name.substr(prefix.size(), name.size() - prefix.size() - uuid_text_length - 1);
    if (plugin.empty() || plugin.starts_with('.'))
        return std::nullopt;
    return plugin;
}

bool is_real_folder(fs::path const& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

} // namespace

boost::asio::awaitable<Result<PluginOperationResult>> install_plugin(PluginInstallContext context,
                                                                    PluginInstallRequest request)
{
    auto entry = CO_TRY(market_result(find_plugin_market_entry(context.app_data_dir, request.plugin_id, context.skill_name),
                                      &AppError::invalid_input));
    if (entry.readiness.status == PluginReadinessStatus::NeedsAction && !request.acknowledge_risks)
        co_return Failure(AppError::validation("安装前必须明确确认 readiness 提示。"));
    auto installing = install_or_update_plugin(std::move(context), std::move(entry), false);
    auto installed = co_await std::move(installing);
    co_return installed;
}

boost::asio::awaitable<Result<PluginOperationResult>> update_plugin(PluginInstallContext context, std::string reference)
{
    auto entry = CO_TRY(market_result(find_plugin_market_entry(context.app_data_dir, reference, context.skill_name),
                                      &AppError::invalid_input));
    auto updating = install_or_update_plugin(std::move(context), std::move(entry), true);
    auto updated = co_await std::move(updating);
    co_return updated;
}

boost::asio::awaitable<Result<PluginOperationResult>>
install_or_update_plugin(PluginInstallContext context, PluginMarketEntry entry, bool update)
{
    std::string const operation = update ? "update" : "install";
    std::error_code error;
    fs::create_directories(plugins_dir(context.app_data_dir), error);
    if (error)
        co_return system_failure("创建插件安装目录失败: ", error.value());
    // Every folder below is moved or deleted inside "plugins" as the file system reaches it: a
    // "plugins" that leads out of the data directory is refused before anything is written.
    auto const plugins = CO_TRY(market_result(resolve_data_folder(context.app_data_dir, plugins_dir(context.app_data_dir)),
                                              &AppError::security_violation));
    auto const dir_name = CO_TRY(safe_plugin_dir_name(entry.name));
    if (entry.readiness.status == PluginReadinessStatus::Blocked)
        co_return Failure(AppError::validation(joined_messages(entry.readiness.messages)));

    auto const installation = plugins / dir_name;
    std::optional<PluginInstallLock> previous;
    auto const status = fs::symlink_status(installation, error);
    if (status.type() == fs::file_type::symlink)
        // A link would move or read what lies elsewhere.
        co_return Failure(AppError::security_violation("插件路径越界: " + entry.name));
    if (status.type() == fs::file_type::not_found) {
        if (update)
            co_return Failure(AppError::invalid_input("插件尚未安装: " + entry.name));
    } else {
        auto lock = read_plugin_lock(installation);
        if (!lock) {
            if (update)
                co_return Failure(std::move(lock).error());
            auto const quarantine = work_folder(plugins, quarantine_prefix, dir_name);
            if (int const failed = move_entry_no_replace(installation, quarantine); failed != 0)
                co_return system_failure("插件安装记录已损坏（" + lock.error().message() + "），且无法隔离旧目录: ", failed);
            log::warn(log_target, "corrupt plugin install quarantined before clean reinstall",
                      {{"plugin_name", entry.name}, {"quarantine", quarantine.string()}});
        } else if (!update) {
            co_return Failure(AppError::validation("插件已安装: " + entry.name));
        } else {
            previous = std::move(*lock);
        }
    }
    if (previous && (previous->source.repository != entry.source.repository ||
                     previous->source.plugin_path != entry.source.plugin_path))
        co_return Failure(AppError::validation("插件供应链来源或路径发生变化；为避免沿用旧信任，请先卸载并重新安装。"));

    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    RepositoryArchiveSource archive_source{context.code_hosting_api_base, entry.source.repository};
    auto downloading = download_plugin_repository_archive(*context.runtime, std::move(archive_source),
                                                          entry.source.commit, download_time_limit);
    auto downloaded = co_await std::move(downloading);
    auto archive_bytes = CO_TRY(market_result(std::move(downloaded), &AppError::cloud_api));
    auto archive = std::make_shared<std::string const>(std::move(archive_bytes));

    auto const staging = work_folder(plugins, staging_prefix, dir_name);
    if (::mkdir(staging.c_str(), 0755) != 0)
        co_return system_failure("创建插件暂存目录失败: ", errno);
    // The staging folder is this operation's alone: any failure before the swap removes it.
    ScopeGuard remove_staging([&staging] { remove_quietly(staging); });

    auto job = [archive, job_entry = entry, job_staging = staging] {
        return extract_and_check(archive, job_entry, job_staging);
    };
    auto extracted = co_await run_blocking(*context.runtime, std::move(job));
    archive.reset(); // up to 200 MiB that nothing below needs
    if (extracted.job_failure)
        co_return Failure(AppError::internal("插件解包任务失败: " + *extracted.job_failure));
    if (!extracted.files)
        co_return Failure(std::move(extracted.files).error());

    auto const now = utc_now_rfc3339();
    PluginInstallLock lock;
    lock.plugin_id = entry.id;
    lock.name = entry.name;
    lock.version = entry.version;
    lock.installed_at = previous ? previous->installed_at : now;
    lock.updated_at = now;
    lock.source = entry.source;
    lock.installation_policy = entry.installation_policy;
    lock.authentication_policy = entry.authentication_policy;
    lock.components = entry.components;
    lock.content_hash = entry.content_hash;
    lock.files = std::move(*extracted.files);
    for (auto const& component : lock.components)
        lock.component_states[component_state_key(component.kind, component.path)] = false;

    auto const declarations = CO_TRY(
        market_result(read_bundle_mcp_declarations(staging, with_every_mcp_component(lock)), &AppError::validation));
    for (auto const& server : declarations)
        lock.mcp_server_ids[server.declared_name] = server.mcp_plugin_id;

    bool scope_changed = false;
    if (previous) {
        scope_changed = component_scope(previous->components) != component_scope(entry.components) ||
                        (!previous->authentication_policy.empty() &&
                         previous->authentication_policy != entry.authentication_policy);
        if (!scope_changed) {
            // What the bundle starts is part of what the user confirmed: a server added, removed
            // or started differently disables the plugin until the next enable. A previous folder
            // whose declarations cannot be read any more counts as changed.
            auto before = read_bundle_mcp_declarations(installation, with_every_mcp_component(*previous));
            scope_changed = !before || declaration_scope(*before) != declaration_scope(declarations);
        }
        lock.enabled = previous->enabled && !scope_changed;
        for (auto& [key, state] : lock.component_states) {
            auto const found = previous->component_states.find(key);
            bool const carried = found != previous->component_states.end() ? found->second : previous->enabled;
            state = carried && !scope_changed;
        }
    }

    CO_TRY(market_result(write_plugin_data(FileInFilledFolder{staging, plugin_lock_file_name}, to_json(lock)), &write_failure));

    // Only an update finds an installation to move aside: an install found none, or quarantined it.
    install::StagedFolder folder(installation, staging, work_folder(plugins, rollback_prefix, dir_name));
    if (auto aside = folder.move_aside(); !aside)
        co_return Failure(with_message_prefix("准备插件升级回滚点失败: ", aside.error()));
    if (auto swapped = folder.swap_in(); !swapped)
        co_return Failure(with_message_prefix("提交插件安装失败: ", swapped.error()));
    remove_staging.release();
    // A rollback folder that stays behind goes with the next repair, under the same lock.
    (void)folder.commit();

    log::info(log_target, "plugin bundle operation completed",
              {{"operation", "plugin." + operation},
               {"plugin_id", entry.id},
               {"plugin_name", entry.name},
               {"commit", entry.source.commit},
               {"enabled", lock.enabled}});
    PluginOperationResult result;
    result.plugin_id = entry.id;
    result.operation = operation;
    result.message = std::string(!update ? install_message : scope_changed ? scope_changed_message : updated_message);
    result.entry = updated_entry(std::move(entry), lock);
    co_return result;
}

void recover_interrupted_plugin_swaps(fs::path const& app_data_dir)
{
    auto resolved = resolve_data_folder(app_data_dir, plugins_dir(app_data_dir));
    if (!resolved || !is_real_folder(*resolved))
        return;
    auto const plugins = std::move(*resolved);
    std::map<std::string, std::vector<fs::path>> rollbacks; // by plugin name
    std::vector<fs::path> abandoned;
    auto const cutoff = fs::file_time_type::clock::now() - abandoned_staging_age;
    std::error_code error;
    for (fs::directory_iterator it(plugins, error), end; !error && it != end; it.increment(error)) {
        auto const name = it->path().filename().string();
        if (!is_real_folder(it->path()))
            continue;
        if (auto plugin = work_folder_plugin(name, rollback_prefix)) {
            rollbacks[*plugin].push_back(it->path());
        } else if (work_folder_plugin(name, staging_prefix)) {
            std::error_code time_error;
            auto const modified = fs::last_write_time(it->path(), time_error);
            if (!time_error && modified < cutoff)
                abandoned.push_back(it->path());
        }
    }
    for (auto& [plugin, folders] : rollbacks) {
        // A missing installation comes back from the rollback folder changed last; every other
        // rollback folder is what a finished or repaired swap no longer needs.
        auto repaired = install::repair_interrupted_switch(plugins / plugin, std::move(folders));
        if (!repaired) {
            log::warn(log_target, "interrupted plugin swap could not be rolled back",
                      {{"plugin_name", plugin}, {"error", repaired.error().message()}});
            continue;
        }
        if (repaired->restored)
            log::warn(log_target, "interrupted plugin swap rolled back",
                      {{"plugin_name", plugin}, {"rollback", repaired->restored->string()}});
        for (auto const& removed : repaired->removed)
            log::info(log_target, "leftover plugin rollback folder removed",
                      {{"plugin_name", plugin}, {"rollback", removed.string()}});
    }
    for (auto const& folder : abandoned) {
        remove_quietly(folder);
        log::info(log_target, "abandoned plugin staging folder removed", {{"staging", folder.string()}});
    }    // An uninstall killed before its folder was gone.
    install::sweep_staging_folders(plugins, uninstalling_prefix);
}

} // namespace tarvex::plugin_install
