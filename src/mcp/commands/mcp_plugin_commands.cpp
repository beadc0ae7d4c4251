#include "mcp/commands/mcp_plugin_commands.hpp"

#include "core/log.hpp"
#include "dispatch/text_outcome.hpp"
#include "mcp/commands/lifecycle_state.hpp"
#include "mcp/import/mcp_enable_failure.hpp"
#include "mcp/lifecycle/mcp_lifecycle_lock.hpp"
#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp::commands {

namespace {

namespace asio = boost::asio;
using dispatch::CommandContext;
using dispatch::CommandError;
using dispatch::Outcome;

// An application error that reaches the dispatcher is classified like any enable failure.
nlohmann::ordered_json enable_failure_record(AppError const& error)
{
    return mcp::mcp_import_failure_json(mcp::classify_mcp_enable_failure(format_app_error(error)));
}

asio::awaitable<Outcome> handle_mcp_plugin_enable(CommandContext& context)
{
    auto value = CO_TRY(context.arg<nlohmann::json>("request"));
    auto request = mcp::read_mcp_plugin_enable_request(value);
    if (!request)
        co_return std::unexpected(context.invalid_arg("request", request.error().message()));
    auto services = CO_TRY(lifecycle_services(context));
    // Without the managed runtime the launch is absent; a Node command then fails to start.
    auto resolved = co_await mcp::resolve_managed_npx(context.app());
    std::optional<mcp::ManagedNpxLaunch> launch;
    if (resolved)
        launch = std::move(*resolved);
    auto const plugin_id = request->plugin_id;
    auto enabled = co_await mcp::enable_mcp_plugin(services, std::move(*request), std::move(launch), std::nullopt);
    if (enabled)
        co_return mcp::mcp_enable_result_json(*enabled);
    auto failure = mcp::classify_mcp_enable_failure(enabled.error().message());
    auto recorded = co_await mcp::record_mcp_enable_failure(*services.storage, plugin_id, failure);
    // The answer still names the failure; the log ties its incident to the write that was lost
    // (a refused write logs its cause under the second incident id).
    if (!recorded)
        log::warn("tarvex::mcp", "MCP 启用失败记录写入失败",
                  {{"pluginId", plugin_id},
                   {"incidentId", failure.incident_id},
                   {"recordIncidentId", recorded.error().incident_id}});
    co_return std::unexpected(CommandError::record(mcp::mcp_import_failure_json(failure)));
}

asio::awaitable<Outcome> handle_mcp_plugin_disable(CommandContext& context)
{
    auto plugin_id = CO_TRY(context.arg<std::string>("pluginId"));
    auto services = CO_TRY(lifecycle_services(context));
    auto disabled = co_await mcp::disable_mcp_plugin(services, std::move(plugin_id));
    co_return mcp::mcp_catalog_entry_json(CO_TRY(dispatch::text_outcome(std::move(disabled))));
}

constexpr dispatch::CommandEntry entries[] = {
    {"mcp_plugin_enable", &handle_mcp_plugin_enable, dispatch::failure_record(&enable_failure_record)},
    {"mcp_plugin_disable", &handle_mcp_plugin_disable, dispatch::display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> mcp_plugin_commands() { return entries; }

} // namespace tarvex::mcp::commands
