#include "mcp/market/mcp_managed_browser.hpp"

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "platform/child_process.hpp"
#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "platform_node_runtime/environment.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp {

namespace {

// The package's name without its version: "@scope/name" from "@scope/name@1.2.3".
std::string package_name(std::string_view package_at_version)
{
    auto at = package_at_version.rfind('@');
    return std::string(at == 0 || at == std::string_view::npos ? package_at_version
                                                               : package_at_version.substr(0, at));
}

AppError dependency_missing(std::string detail)
{
    // The words "dependency_missing" make the enable failure a missing dependency.
    return AppError::runtime_unavailable("dependency_missing: Tarvex 专属浏览器组件校验失败: " + std::move(detail));
}

} // namespace

std::filesystem::path managed_npm_cache_dir(std::filesystem::path const& data_dir)
{
    return data_dir / "mcp-packages" / "npm-cache";
}

boost::asio::awaitable<Result<void>>
fetch_managed_browser_package(ManagedNpxLaunch& launch, std::filesystem::path const& data_dir,
                              ManagedBrowserPackage const& package)
{
    auto const cache = managed_npm_cache_dir(data_dir);
    auto const folder = data_dir / "mcp-packages" / "playwright";
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    std::filesystem::create_directories(folder, error);
    std::filesystem::create_directories(cache, error);
    if (error)
        co_return std::unexpected(dependency_missing("无法创建组件目录: " + error.message()));

    auto env = launch.env;
    env["npm_config_cache"] = cache.string();
    env["npm_config_ignore_scripts"] = "true";
    env["npm_config_audit"] = "false";
    env["npm_config_fund"] = "false";
    env["npm_config_update_notifier"] = "false";
    child::ChildSpec child_spec;
    child_spec.program = launch.node_executable;
    child_spec.arguments = platform_node_runtime::managed_node_arguments(
        {launch.npm_script.string(), "install", "--prefix", folder.string(), "--no-save", "--ignore-scripts",
         package.package_at_version});
    child_spec.environment = platform_node_runtime::node_child_environment(env);
    child_spec.working_directory = folder;
    child_spec.standard_output = child::StreamMode::Pipe;
    child_spec.standard_error = child::StreamMode::Pipe;
    // npm's verdict is its exit and the lock file it writes; what it prints is not read.
    constexpr platform::CaptureBounds npm_output_bounds{4 << 20, 4 << 20, child::OutputUse::Drained};
    auto ran = co_await platform::run_captured(std::move(child_spec), managed_package_fetch_limit, npm_output_bounds);
    std::optional<std::string> recorded;
    if (ran && ran->status.success()) {
        auto lock = read_file_bytes(folder / "node_modules" / ".package-lock.json");
        auto value = lock ? parse_json(*lock) : std::nullopt;
        auto const key = "node_modules/" + package_name(package.package_at_version);
        if (value && value->is_object()) {
            auto packages = value->find("packages");
            if (packages != value->end() && packages->is_object()) {
                auto entry = packages->find(key);
                if (entry != packages->end() && entry->is_object()) {
                    auto integrity = entry->find("integrity");
                    if (integrity != entry->end() && integrity->is_string())
                        recorded = integrity->get<std::string>();
                }
            }
        }
    }
    if (recorded != package.integrity) {
        std::filesystem::remove_all(folder, error);
        co_return std::unexpected(dependency_missing(!ran ? ran.error().message()
                                                     : !ran->status.success() ? "npm 未能获取 " + package.package_at_version
                                                                               : package.package_at_version + " 的完整性与固定值不符"));
    }
    launch.env["npm_config_cache"] = cache.string();
    launch.env["npm_config_prefer_offline"] = "true";
    launch.env["npm_config_ignore_scripts"] = "true";
    launch.env["npm_config_update_notifier"] = "false";
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> connect_managed_browser(McpLifecycleServices services,
                                                            std::optional<ManagedNpxLaunch> launch,
                                                            std::filesystem::path data_dir,
                                                            std::filesystem::path profile_dir,
                                                            ManagedBrowserPackage package)
{
    if (launch) {
        auto fetched = co_await fetch_managed_browser_package(*launch, data_dir, package);
        if (!fetched)
            co_return fetched;
    }
    McpPluginEnableRequest request{std::string(managed_browser_plugin_id), {}, true};
    auto enabled = co_await enable_mcp_plugin(services, std::move(request), std::move(launch), profile_dir);
    if (!enabled)
        co_return std::unexpected(std::move(enabled).error());
    // Named locals: g++ 12 mis-builds a coroutine frame around a literal argument.
    std::string const server(managed_browser_plugin_id);
    std::string tool = "browser_tabs";
    nlohmann::json arguments = {{"action", "list"}};
    auto listed = co_await call_mcp_server_tool(*services.manager, server, std::move(tool), std::move(arguments));
    if (listed)
        co_return Result<void>{};
    // The server answered no call: it goes out of service again and its row says why.
    auto disabled = co_await disable_mcp_plugin(services, server);
    (void)disabled;
    std::string status = "needs_config";
    std::optional<std::string> last_error = format_app_error(listed.error());
    auto marked = co_await update_mcp_plugin_status(*services.storage, server, std::move(status),
                                                    std::move(last_error), 0);
    if (!marked)
        co_return std::unexpected(std::move(marked).error());
    co_return std::unexpected(AppError::other(std::string(managed_browser_start_failed_text)));
}

boost::asio::awaitable<Result<void>> forget_managed_browser(McpLifecycleServices services,
                                                           std::filesystem::path profile_dir)
{
    auto locked = co_await take_mcp_lock(*services.lifecycle_lock);
    if (!locked)
        co_return std::unexpected(std::move(locked).error());
    std::string const server(managed_browser_plugin_id);
    {
        auto manager_locked = co_await take_mcp_lock(services.manager->mutex);
        if (!manager_locked)
            co_return std::unexpected(std::move(manager_locked).error());
        auto removed = co_await unregister_mcp_server(*services.manager, server);
        if (!removed)
            co_return std::unexpected(std::move(removed).error());
    }
    auto purged = co_await purge_mcp_plugin_records(*services.storage, services.secrets, server, {});
    if (!purged)
        co_return purged;
    auto remove = [folder = std::move(profile_dir)]() -> Result<void> {
        std::error_code error;
        if (!std::filesystem::exists(folder, error))
            return {};
        std::filesystem::remove_all(folder, error);
        if (error)
            return std::unexpected(AppError::other("清除 Tarvex 浏览器数据失败: " + error.message()));
        return {};
    };
    co_return co_await run_blocking(services.storage->runtime(), std::move(remove));
}

} // namespace tarvex::mcp
