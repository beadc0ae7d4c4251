#include "installed_plugins/plugin_locks.hpp"

#include "core/error_retell.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "installed_plugins/plugin_paths.hpp"

#include <system_error>

namespace tarvex::installed_plugins {
namespace fs = std::filesystem;
namespace {

// A lock lists every file of its plugin; this bounds one that is not a lock at all.
constexpr std::size_t max_lock_file_bytes = 32 << 20;

// Writes `text` over `target` by core's replacing write (which removes what an interrupted
// write of it left), the failure text naming the step.
template <class Target> Result<void> replace_plugin_data(Target const& target, std::string const& text)
{
    auto written = write_file_atomically_staged(target, text);
    if (!written) {
        auto const& failure = written.error();
        auto prefix = failure.stage != AtomicWriteStage::Commit ? "写入插件临时文件失败: " : "提交插件数据失败: ";
        return std::unexpected(with_message_prefix(prefix, failure.error));
    }
    return {};
}

Result<std::string> plugin_data_text(ordered_json const& record)
{
    try {
        return record.dump(2);
    } catch (nlohmann::json::exception const& thrown) {
        return std::unexpected(AppError::serialization(std::string("序列化插件数据失败: ") + thrown.what()));
    }
}

Result<void> create_plugin_folder(fs::path const& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(with_message_prefix("创建插件目录失败: ", AppError::io_from_errno(error.value())));
    return {};
}

} // namespace

bool admitted_to_agent_runtime(PluginInstallLock const& lock)
{
    return lock.enabled &&
           (lock.authentication_policy != "ON_INSTALL" || lock.has_component(PluginComponentKind::Mcp));
}

Result<PluginInstallLock> read_plugin_lock(fs::path const& folder)
{
    auto text = read_regular_file(folder / plugin_lock_file_name, max_lock_file_bytes);
    if (!text)
        return std::unexpected(with_message_prefix("读取插件 lock 失败: ", text.error()));
    auto lock = parse_plugin_install_lock(*text);
    if (!lock)
        return std::unexpected(AppError::serialization("插件 lock 无效: " + lock.error()));
    return std::move(*lock);
}

Result<void> write_plugin_data(fs::path const& target, ordered_json const& record)
{
    auto const parent = target.parent_path();
    if (parent.empty() || !target.has_filename())
        return std::unexpected(AppError::invalid_input("目标路径缺少父目录"));
    TRY(create_plugin_folder(parent));
    auto const text = TRY(plugin_data_text(record));
    return replace_plugin_data(target, text);
}

Result<void> write_plugin_data(FileInFilledFolder const& target, ordered_json const& record)
{
    if (target.folder.empty() || target.relative.empty())
        return std::unexpected(AppError::invalid_input("目标路径缺少父目录"));
    TRY(create_plugin_folder(target.folder));
    auto const text = TRY(plugin_data_text(record));
    return replace_plugin_data(target, text);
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
            out.push_back(name + ": " + lock.error().message());
    }
    return out;
}

} // namespace tarvex::installed_plugins
