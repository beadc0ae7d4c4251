#include "mcp/commands/browser_chrome_commands.hpp"

#include <filesystem>

#include "core/async.hpp"
#include "mcp/lifecycle/mcp_lifecycle_lock.hpp"
#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "mcp/market/mcp_child_launch.hpp"
#include "platform/shell/app_handle.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp::commands {

namespace {

namespace asio = boost::asio;
using dispatch::CommandContext;
using dispatch::Outcome;

constexpr std::string_view browser_plugin_id = "playwright";

// Every failure of these commands is a text of kind `other` for the fault record.
template <class T>
dispatch::CommandResult<T> as_other(Result<T> result)
{
    if (!result)
        return std::unexpected(dispatch::CommandError(AppError::other(format_app_error(result.error()))));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

asio::awaitable<Outcome> answer_status(CommandContext& context, storage::StorageEngine const& storage,
                                       McpConnectionManager& manager)
{
    auto profile = CO_TRY(as_other(resolve_playwright_profile_dir(context.app())));
    auto state = co_await load_playwright_plugin_state(storage, manager, std::move(profile));
    co_return playwright_plugin_state_json(CO_TRY(as_other(std::move(state))));
}

asio::awaitable<Outcome> handle_browser_chrome_status(CommandContext& context)
{
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto manager = CO_TRY(context.state<McpConnectionManager>("manager"));
    co_return co_await answer_status(context, *storage, *manager);
}

dispatch::CommandResult<McpLifecycleServices> lifecycle_services(CommandContext& context)
{
    auto storage = TRY(context.state<storage::StorageEngine>("storage"));
    auto secrets = TRY(context.state<SecretStore>("secretStore"));
    auto manager = TRY(context.state<McpConnectionManager>("manager"));
    auto lock = TRY(context.state<McpLifecycleLock>("lifecycleLock"));
    return McpLifecycleServices{&lock->mutex, std::move(storage), std::move(secrets), std::move(manager)};
}

asio::awaitable<Outcome> handle_browser_chrome_disconnect(CommandContext& context)
{
    auto services = CO_TRY(lifecycle_services(context));
    auto disabled = co_await disable_mcp_plugin(services, std::string(browser_plugin_id));
    CO_TRY(as_other(std::move(disabled)));
    co_return co_await answer_status(context, *services.storage, *services.manager);
}

// Under the lifecycle lock: the live server, the secrets, the rows and the profile folder.
asio::awaitable<Result<void>> forget_browser(CommandContext& context, McpLifecycleServices services)
{
    auto locked = co_await take_mcp_lock(*services.lifecycle_lock);
    if (!locked)
        co_return std::unexpected(std::move(locked).error());
    {
        auto manager_locked = co_await take_mcp_lock(services.manager->mutex);
        if (!manager_locked)
            co_return std::unexpected(std::move(manager_locked).error());
        auto removed = co_await unregister_mcp_server(*services.manager, std::string(browser_plugin_id));
        if (!removed)
            co_return std::unexpected(std::move(removed).error());
    }
    auto purged = co_await purge_mcp_plugin_records(*services.storage, services.secrets,
                                                    std::string(browser_plugin_id), {});
    if (!purged)
        co_return purged;
    auto profile = resolve_playwright_profile_dir(context.app());
    if (!profile)
        co_return std::unexpected(std::move(profile).error());
    auto remove = [folder = *profile]() -> Result<void> {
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

asio::awaitable<Outcome> handle_browser_chrome_forget(CommandContext& context)
{
    auto services = CO_TRY(lifecycle_services(context));
    auto forgotten = co_await forget_browser(context, services);
    CO_TRY(as_other(std::move(forgotten)));
    co_return co_await answer_status(context, *services.storage, *services.manager);
}

constexpr dispatch::CommandEntry entries[] = {
    {"browser_chrome_status", &handle_browser_chrome_status, dispatch::fault_record("browser.chrome.status")},
    {"browser_chrome_disconnect", &handle_browser_chrome_disconnect,
     dispatch::fault_record("browser.chrome.disconnect")},
    {"browser_chrome_forget", &handle_browser_chrome_forget, dispatch::fault_record("browser.chrome.forget")},
};

} // namespace

std::span<dispatch::CommandEntry const> browser_chrome_commands() { return entries; }

} // namespace tarvex::mcp::commands
