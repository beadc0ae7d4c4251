#include "mcp/commands/mcp_oauth_commands.hpp"

#include "core/runtime.hpp"
#include "dispatch/text_outcome.hpp"
#include "mcp/oauth/mcp_oauth_record.hpp"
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

constexpr dispatch::CommandEntry entries[] = {
    {"mcp_oauth_status", &handle_mcp_oauth_status, dispatch::display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> mcp_oauth_commands() { return entries; }

} // namespace tarvex::commands
