#include "auth/module.hpp"

#include "auth/auth_credential_store.hpp"
#include "auth/cloud_session.hpp"
#include "auth/commands/auth_commands.hpp"
#include "core/log.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::auth {

namespace {

// The sign-in tokens' place in the program's credential store, for the settings store that loads
// next.
boost::asio::awaitable<Result<void>> token_store(dispatch::StartupContext& context)
{
    auto system_store = context.app->state().get<platform::CredentialStore>();
    if (!system_store)
        co_return std::unexpected(AppError::internal("no credential store"));
    auto credentials =
        std::make_shared<AuthCredentialStore>(std::move(system_store), context.data_dir / stale_tokens_mark_name);
    if (!context.handover.manage<config::TokenStore>(std::move(credentials)))
        log::error("tarvex", "managed state registered twice", {{"state", "TokenStore"}});
    co_return Result<void>{};
}

// The cloud session and its background refresh run from here on; nothing waits for them.
boost::asio::awaitable<Result<void>> start_cloud_session(dispatch::StartupContext& context)
{
    (void)cloud_session_for(*context.app);
    co_return Result<void>{};
}

// A renewal under way is stored before the storage closes: the service has already replaced
// the refresh token it answers.
void drain_renewal(shell::AppHandle& app)
{
    if (auto session = app.state().get<CloudSession>())
        session->drain_for_exit();
}

constexpr dispatch::StartupPhase phases[] = {
    {"token_store", &token_store},
    {"cloud_session", &start_cloud_session},
};

} // namespace

dispatch::AreaModule module() { return {"auth", commands::auth_commands(), phases, &drain_renewal}; }

} // namespace tarvex::auth
