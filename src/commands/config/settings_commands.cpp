#include "commands/config/settings_commands.hpp"

#include <array>

#include "config/settings.hpp"
#include "config/settings_store.hpp"
#include "core/fault.hpp"

namespace tarvex::commands {

namespace {

using app::CommandContext;
using app::CommandOutcome;

constexpr std::string_view save_operation = "settings.save";

} // namespace

boost::asio::awaitable<CommandOutcome> handle_get_settings(CommandContext& context)
{
    auto store = context.state<config::SettingsStore>("config");
    if (!store)
        co_return std::unexpected(std::move(store).error());
    co_return config::app_settings_to_json(config::public_settings_view((*store)->read_app_settings()));
}

boost::asio::awaitable<CommandOutcome> handle_save_settings(CommandContext& context)
{
    auto incoming = context.arg<config::AppSettings>("settings");
    if (!incoming)
        co_return std::unexpected(std::move(incoming).error());
    auto store = context.state<config::SettingsStore>("config");
    if (!store)
        co_return std::unexpected(std::move(store).error());

    auto settings_store = *store;
    auto merged = config::merge_settings_update(settings_store->read_app_settings(), std::move(*incoming));
    auto saved = co_await settings_store->persist_app_settings(std::move(merged));
    if (!saved) {
        auto const& error = saved.error();
        co_return app::fault_outcome(command_fault(DesktopErrorCode::Storage4103, save_operation,
                                                   app_error_kind_name(error), std::nullopt,
                                                   app_error_sqlite_code(error)));
    }
    co_return config::app_settings_to_json(config::public_settings_view(std::move(*saved)));
}

std::span<app::CommandEntry const> config_commands()
{
    static std::array<app::CommandEntry, 2> const table = {{
        {"get_settings", app::TaskHandler{&handle_get_settings}},
        {"save_settings", app::TaskHandler{&handle_save_settings}},
    }};
    return table;
}

} // namespace tarvex::commands
