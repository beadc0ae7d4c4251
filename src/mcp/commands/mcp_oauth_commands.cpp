#include "mcp/commands/mcp_oauth_commands.hpp"

#include "core/runtime.hpp"
#include "dispatch/text_outcome.hpp"
#include "mcp/lifecycle/mcp_lifecycle_lock.hpp"
#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "mcp/oauth/mcp_oauth_record.hpp"
#include "mcp/oauth/mcp_oauth_sign_in.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp::commands {

namespace {

namespace asio = boost::asio;
using dispatch::CommandContext;
using dispatch::Outcome;

asio::awaitable<Outcome> handle_mcp_oauth_status(CommandContext& context)
{
    auto plugin_id = CO_TRY(context.arg<std::string>("pluginId"));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto store = CO_TRY(context.state<mcp::SecretStore>("secretStore"));
    auto computed = co_await mcp::compute_mcp_oauth_status(context.app().runtime(), *storage, store, std::move(plugin_id));
    co_return mcp::mcp_oauth_status_json(CO_TRY(dispatch::text_outcome(std::move(computed))));
}

// The installed plugin as the catalogue declares it.
asio::awaitable<Result<mcp::McpOAuthPluginDeclaration>>
installed_plugin(std::shared_ptr<storage::StorageEngine> storage, std::string plugin_id)
{
    auto loaded = co_await mcp::load_installed_mcp_plugin(std::move(storage), std::move(plugin_id));
    if (!loaded)
        co_return std::unexpected(std::move(loaded).error());
    co_return mcp::McpOAuthPluginDeclaration{std::move(loaded->transport), std::move(loaded->auth_type),
                                             std::move(loaded->remote_url)};
}

asio::awaitable<Outcome> handle_mcp_oauth_authorize(CommandContext& context)
{
    auto request = CO_TRY(context.arg<mcp::McpOAuthAuthorizeRequest>("request"));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto store = CO_TRY(context.state<mcp::SecretStore>("secretStore"));
    mcp::McpOAuthPluginLookup lookup = [storage](std::string plugin_id) {
        return installed_plugin(storage, std::move(plugin_id));
    };
    mcp::McpOAuthSignInServices services{context.app().runtime(), *storage, store, context.app().opener(),
                                         std::move(lookup)};
    auto authorized = co_await mcp::run_mcp_oauth_authorization(std::move(request), std::move(services));
    co_return mcp::mcp_oauth_status_json(CO_TRY(dispatch::text_outcome(std::move(authorized))));
}

// The revoke's disconnect: the plugin's live connection closed and withdrawn, its row "draft".
asio::awaitable<Result<void>> disable_for_revoke(mcp::McpLifecycleServices services,
                                                                     std::string plugin_id)
{
    auto disabled = co_await mcp::disable_mcp_plugin(std::move(services), std::move(plugin_id));
    if (!disabled)
        co_return std::unexpected(std::move(disabled).error());
    co_return Result<void>{};
}

asio::awaitable<Outcome> handle_mcp_oauth_revoke(CommandContext& context)
{
    auto plugin_id = CO_TRY(context.arg<std::string>("pluginId"));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto store = CO_TRY(context.state<mcp::SecretStore>("secretStore"));
    auto manager = CO_TRY(context.state<mcp::McpConnectionManager>("manager"));
    auto lock = CO_TRY(context.state<mcp::McpLifecycleLock>("lifecycleLock"));
    mcp::McpLifecycleServices lifecycle{&lock->mutex, storage, store, manager};
    mcp::McpOAuthDisconnect disconnect = [lifecycle](std::string id) { return disable_for_revoke(lifecycle, std::move(id)); };
    auto revoked = co_await mcp::revoke_mcp_oauth(context.app().runtime(), *storage, store, std::move(disconnect),
                                                  std::move(plugin_id));
    co_return mcp::mcp_oauth_status_json(CO_TRY(dispatch::text_outcome(std::move(revoked))));
}

constexpr dispatch::CommandEntry entries[] = {
    {"mcp_oauth_authorize", &handle_mcp_oauth_authorize, dispatch::display_text()},
    {"mcp_oauth_status", &handle_mcp_oauth_status, dispatch::display_text()},
    {"mcp_oauth_revoke", &handle_mcp_oauth_revoke, dispatch::display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> mcp_oauth_commands() { return entries; }

} // namespace tarvex::mcp::commands
