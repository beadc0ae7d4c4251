#include "config/commands/settings_commands.hpp"

#include "config/settings.hpp"
#include "config/settings_store.hpp"
#include "core/fault.hpp"

namespace tarvex::config::commands {

namespace {

using dispatch::CommandContext;
using dispatch::Outcome;

// A failed save is "TVX-STORAGE-4103" with the error's kind and the database's code.
ClientFaultV1 settings_save_fault(AppError error, std::string_view operation)
{
    return command_fault(DesktopErrorCode::Storage4103, operation, app_error_kind_name(error), std::nullopt,
                         app_error_sqlite_code(error), format_app_error_debug(error));
}

} // namespace

boost::asio::awaitable<Outcome> handle_get_settings(CommandContext& context)
{
    auto store = CO_TRY(context.state<config::SettingsStore>("config"));
    co_return config::app_settings_to_json(config::public_settings_view(store->read_app_settings()));
}

boost::asio::awaitable<Outcome> handle_save_settings(CommandContext& context)
{
    auto incoming = CO_TRY(context.arg<config::AppSettings>("settings"));
    auto store = CO_TRY(context.state<config::SettingsStore>("config"));
    auto merged = config::merge_settings_update(store->read_app_settings(), std::move(incoming));
    auto saved = co_await store->persist_app_settings(std::move(merged));
    co_return config::app_settings_to_json(config::public_settings_view(CO_TRY(std::move(saved))));
}

namespace {

constexpr dispatch::CommandEntry entries[] = {
    {"get_settings", dispatch::TaskHandler{&handle_get_settings}, {}},
    {"save_settings", dispatch::TaskHandler{&handle_save_settings},
     dispatch::fault_record("settings.save", &settings_save_fault)},
};

} // namespace

std::span<dispatch::CommandEntry const> config_commands() { return entries; }

} // namespace tarvex::config::commands
