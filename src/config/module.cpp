#include "config/module.hpp"

#include "config/commands/settings_commands.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell/app_handle.hpp"
#include "storage/storage.hpp"

namespace tarvex::config {

namespace {

asio::awaitable<Result<void>> config_load(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    auto row = co_await read_stored_settings_row(*context.storage);
    auto stored = CO_TRY(row);
    // The sign-in tokens' facade on the program's credential store, built by the account area
    // just before; the settings store owns it.
    std::shared_ptr<TokenStore const> credentials = context.handover.get<TokenStore>();
    if (!credentials)
        co_return std::unexpected(AppError::internal("no sign-in token store"));
    // What the keyring could not take is tried again once its rest after a silent call is over.
    auto loaded = co_await load_settings_store(app.runtime(), context.storage->writer(), std::move(credentials),
                                               std::move(stored), platform::secret_service_rest + std::chrono::seconds(1));
    auto settings = CO_TRY(loaded);
    if (!app.state().manage(settings))
        log::error("tarvex", "managed state registered twice", {{"state", "SettingsStore"}});
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"config_load", &config_load},
};

// One call that finds no answer, its cancelled end and a margin: the exit waits no longer for
// the sign-in tokens the store has not taken yet.
constexpr auto token_write_bound_at_exit = platform::secret_service_call_bound + std::chrono::seconds(2);

void write_tokens_at_exit(shell::AppHandle& app)
{
    if (auto settings = app.state().get<SettingsStore>())
        settings->write_tokens_at_exit(token_write_bound_at_exit);
}

} // namespace

dispatch::AreaModule module() { return {"config", commands::config_commands(), phases, &write_tokens_at_exit}; }

} // namespace tarvex::config
