#include "plugin_market/commands/plugin_market_commands.hpp"

#include <filesystem>
#include <optional>

#include "config/market_settings.hpp"
#include "core/async.hpp"
#include "core/fault.hpp"
#include "core/runtime.hpp"
#include "plugin_market/installed_entries.hpp"
#include "plugin_market/market_sync.hpp"
#include "plugin_market/market_views.hpp"
#include "storage/storage.hpp"

namespace tarvex::plugin_market::commands {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using dispatch::CommandContext;
using dispatch::CommandError;
using dispatch::CommandResult;
using dispatch::Outcome;
using dispatch::TaskHandler;
using Answer = dispatch::Answer;

constexpr std::string_view sync_operation = "plugin.market.sync";
constexpr std::string_view list_operation = "plugin.market.list";
constexpr std::string_view detail_operation = "plugin.market.detail";
constexpr std::string_view icons_operation = "plugin.market.icons";

CommandError failure(std::string text, std::string_view operation)
{
    return CommandError(command_error_from_message(std::move(text), operation));
}

CommandResult<fs::path> data_dir(CommandContext& context, std::string_view operation)
{
    auto resolved = context.app().app_data_dir();
    if (!resolved)
        return std::unexpected(failure("插件市场目录不可用: application data directory unavailable", operation));
    return *resolved;
}

// The skills area's reader of skill names, when it registered one.
SkillNameReader skill_names(CommandContext& context)
{
    auto names = context.app().state().get<InstalledSkillNames>();
    return names ? names->read : SkillNameReader{};
}

asio::awaitable<CommandResult<config::MarketSettings>> settings(CommandContext& context, std::string_view operation)
{
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto loaded = co_await config::read_market_settings(*storage);
    if (!loaded)
        co_return std::unexpected(CommandError(command_error_as_message(std::move(loaded).error(), operation)));
    co_return std::move(*loaded);
}

asio::awaitable<Outcome> handle_sync(CommandContext& context)
{
    auto force = CO_TRY(context.optional_arg<bool>("force"));
    auto dir = CO_TRY(data_dir(context, sync_operation));
    auto lock = CO_TRY(context.state<PluginMarketSyncLock>("syncLock"));
    auto read = co_await settings(context, sync_operation);
    auto addresses = CO_TRY(std::move(read));
    auto guard = co_await lock->mutex.lock();
    if (!guard)
        co_return std::unexpected(failure(guard.error().message(), sync_operation));
    auto names = skill_names(context);
    auto syncing = sync_plugin_market(context.app().runtime(), dir, force.value_or(true), std::move(addresses),
                                      std::move(names));
    auto synced = co_await std::move(syncing);
    guard->unlock();
    if (!synced)
        co_return std::unexpected(failure(synced.error().message(), sync_operation));
    co_return to_json(*synced);
}

asio::awaitable<Outcome> handle_list(CommandContext& context)
{
    auto dir = CO_TRY(data_dir(context, list_operation));
    // A swap a crash interrupted is repaired first: the list would show the plugin as missing.
    if (auto repair = context.app().state().get<PluginSwapRepair>(); repair && repair->run) {
        auto repairing = repair->run(dir);
        co_await std::move(repairing);
    }
    auto names = skill_names(context);
    auto work = [&dir, &names] { return plugin_market_list(dir, names); };
    auto listed = co_await run_blocking(context.app().runtime(), std::move(work));
    if (!listed)
        co_return std::unexpected(failure(listed.error().message(), list_operation));
    Answer out = Answer::array();
    for (auto const& entry : *listed)
        out.push_back(to_json(entry));
    co_return out;
}

asio::awaitable<Outcome> handle_get_detail(CommandContext& context)
{
    auto plugin_id = CO_TRY(context.arg<std::string>("pluginId"));
    auto dir = CO_TRY(data_dir(context, detail_operation));
    auto read = co_await settings(context, detail_operation);
    auto addresses = CO_TRY(std::move(read));
    auto names = skill_names(context);
    auto fetching = plugin_market_get_detail(context.app().runtime(), dir, std::move(plugin_id), std::move(addresses),
                                             std::move(names));
    auto detail = co_await std::move(fetching);
    if (!detail)
        co_return std::unexpected(failure(detail.error().message(), detail_operation));
    co_return to_json(*detail);
}

asio::awaitable<Outcome> handle_get_icons(CommandContext& context)
{
    auto plugin_ids = CO_TRY(context.arg<std::vector<std::string>>("pluginIds"));
    auto dir = CO_TRY(data_dir(context, icons_operation));
    auto read = co_await settings(context, icons_operation);
    auto addresses = CO_TRY(std::move(read));
    auto fetching = plugin_market_get_icons(context.app().runtime(), dir, std::move(plugin_ids), std::move(addresses));
    auto icons = co_await std::move(fetching);
    if (!icons)
        co_return std::unexpected(failure(icons.error().message(), icons_operation));
    Answer out = Answer::object();
    for (auto const& [id, url] : *icons) // std::map: ids in byte order
        out[id] = url;
    co_return out;
}

constexpr dispatch::CommandEntry entries[] = {
    {"plugin_market_sync", TaskHandler{&handle_sync}, dispatch::fault_record(sync_operation)},
    {"plugin_market_list", TaskHandler{&handle_list}, dispatch::fault_record(list_operation)},
    {"plugin_market_get_detail", TaskHandler{&handle_get_detail}, dispatch::fault_record(detail_operation)},
    {"plugin_market_get_icons", TaskHandler{&handle_get_icons}, dispatch::fault_record(icons_operation)},
};

} // namespace

std::span<dispatch::CommandEntry const> plugin_market_commands() { return entries; }

} // namespace tarvex::plugin_market::commands
