#include "mcp/commands/mcp_oauth_commands.hpp"

#include "core/runtime.hpp"
#include "dispatch/text_outcome.hpp"
#include "mcp/mcp_catalog.hpp"
#include "mcp/oauth/mcp_oauth_record.hpp"
#include "mcp/oauth/mcp_oauth_sign_in.hpp"
#include "storage/storage.hpp"

namespace tarvex::commands {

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
asio::awaitable<std::expected<mcp::McpOAuthPluginDeclaration, std::string>>
installed_plugin(std::shared_ptr<storage::StorageEngine> storage, std::string plugin_id)
{
    auto catalog = mcp::current_mcp_catalog();
    if (!catalog)
        co_return std::unexpected(format_app_error(catalog.error()));
    auto listed = co_await mcp::list_installed_mcp_plugins(storage, std::move(*catalog));
    if (!listed)
        co_return std::unexpected(format_app_error(listed.error()));
    for (auto& entry : *listed)
        if (entry.id == plugin_id)
            co_return mcp::McpOAuthPluginDeclaration{std::move(entry.transport), std::move(entry.auth_type), std::nullopt};
    co_return std::unexpected("MCP 插件不存在: " + plugin_id);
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

constexpr dispatch::CommandEntry entries[] = {
    {"mcp_oauth_authorize", &handle_mcp_oauth_authorize, dispatch::display_text()},
    {"mcp_oauth_status", &handle_mcp_oauth_status, dispatch::display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> mcp_oauth_commands() { return entries; }

} // namespace tarvex::commands
