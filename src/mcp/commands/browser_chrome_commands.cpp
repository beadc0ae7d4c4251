#include "mcp/commands/browser_chrome_commands.hpp"

#include <filesystem>

#include "mcp/commands/lifecycle_state.hpp"
#include "mcp/launch/mcp_child_launch.hpp"
#include "mcp/lifecycle/mcp_lifecycle_lock.hpp"
#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "mcp/market/mcp_managed_browser.hpp"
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

asio::awaitable<Outcome> handle_browser_chrome_disconnect(CommandContext& context)
{
    auto services = CO_TRY(lifecycle_services(context));
    auto disabled = co_await disable_mcp_plugin(services, std::string(browser_plugin_id));
    CO_TRY(as_other(std::move(disabled)));
    co_return co_await answer_status(context, *services.storage, *services.manager);
}

asio::awaitable<Outcome> handle_browser_chrome_forget(CommandContext& context)
{
    auto services = CO_TRY(lifecycle_services(context));
    auto profile = CO_TRY(as_other(resolve_playwright_profile_dir(context.app())));
    auto forgotten = co_await forget_managed_browser(services, std::move(profile));
    CO_TRY(as_other(std::move(forgotten)));
    co_return co_await answer_status(context, *services.storage, *services.manager);
}

asio::awaitable<Outcome> handle_browser_chrome_connect(CommandContext& context)
{
    auto services = CO_TRY(lifecycle_services(context));
    auto profile = CO_TRY(as_other(resolve_playwright_profile_dir(context.app())));
    auto data_dir = context.app().app_data_dir();
    if (!data_dir)
        co_return std::unexpected(dispatch::CommandError(AppError::other("Tarvex 浏览器数据目录不可用: 应用数据目录无法确定")));
    // Without the managed runtime the enable fails on its own with the runtime's text.
    auto resolved = co_await resolve_managed_npx(context.app());
    std::optional<ManagedNpxLaunch> launch;
    if (resolved)
        launch = std::move(*resolved);
    auto connected = co_await connect_managed_browser(services, std::move(launch), *data_dir, profile);
    CO_TRY(as_other(std::move(connected)));
    co_return co_await answer_status(context, *services.storage, *services.manager);
}

constexpr dispatch::CommandEntry entries[] = {
    {"browser_chrome_connect", &handle_browser_chrome_connect, dispatch::fault_record("browser.chrome.connect")},
    {"browser_chrome_status", &handle_browser_chrome_status, dispatch::fault_record("browser.chrome.status")},
    {"browser_chrome_disconnect", &handle_browser_chrome_disconnect,
     dispatch::fault_record("browser.chrome.disconnect")},
    {"browser_chrome_forget", &handle_browser_chrome_forget, dispatch::fault_record("browser.chrome.forget")},
};

} // namespace

std::span<dispatch::CommandEntry const> browser_chrome_commands() { return entries; }

} // namespace tarvex::mcp::commands
