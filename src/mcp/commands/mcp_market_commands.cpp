#include "mcp/commands/mcp_market_commands.hpp"

#include "config/market_settings.hpp"
#include "dispatch/text_outcome.hpp"
#include "mcp/commands/lifecycle_state.hpp"
#include "mcp/lifecycle/mcp_lifecycle_lock.hpp"
#include "mcp/lifecycle/mcp_market_events.hpp"
#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "mcp/market/mcp_connection_test.hpp"
#include "mcp/market/mcp_enable_readiness.hpp"
#include "mcp/market/mcp_market_drafts.hpp"
#include "mcp/market/mcp_registry.hpp"
#include "platform/shell/app_handle.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp::commands {

namespace {

namespace asio = boost::asio;
using dispatch::CommandContext;
using dispatch::Outcome;

nlohmann::ordered_json entries_json(std::vector<McpCatalogEntry> const& entries)
{
    auto out = nlohmann::ordered_json::array();
    for (auto const& entry : entries)
        out.push_back(mcp_catalog_entry_json(entry));
    return out;
}

asio::awaitable<Outcome> handle_mcp_market_list(CommandContext&)
{
    auto catalog = current_mcp_catalog();
    co_return entries_json(CO_TRY(dispatch::text_outcome(std::move(catalog))));
}

asio::awaitable<Outcome> handle_mcp_market_list_configured(CommandContext& context)
{
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto catalog = CO_TRY(dispatch::text_outcome(current_mcp_catalog()));
    auto listed = co_await list_installed_mcp_plugins(std::move(storage), std::move(catalog));
    co_return entries_json(CO_TRY(dispatch::text_outcome(std::move(listed))));
}

asio::awaitable<Outcome> handle_mcp_market_sync_remote(CommandContext& context)
{
    auto limit = normalize_mcp_market_limit(CO_TRY(context.optional_arg<std::uint32_t>("limit")));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto settings = co_await config::read_market_settings(*storage);
    auto registry = CO_TRY(dispatch::text_outcome(std::move(settings)));
    auto synced = co_await sync_mcp_registry(context.app().runtime(), std::move(registry.mcp_registry_url), limit);
    co_return mcp_market_sync_result_json(CO_TRY(dispatch::text_outcome(std::move(synced))));
}

asio::awaitable<Outcome> handle_mcp_market_list_events(CommandContext& context)
{
    auto limit = normalize_mcp_market_limit(CO_TRY(context.optional_arg<std::uint32_t>("limit")));
    auto out = nlohmann::ordered_json::array();
    for (auto const& event : recent_mcp_market_events(limit))
        out.push_back(mcp_market_event_json(event));
    co_return out;
}

asio::awaitable<Outcome> handle_mcp_plugin_install_draft(CommandContext& context)
{
    auto plugin_id = CO_TRY(context.arg<std::string>("pluginId"));
    auto services = CO_TRY(lifecycle_services(context));
    auto installed = co_await install_mcp_plugin_draft(std::move(services), std::move(plugin_id));
    co_return mcp_catalog_entry_json(CO_TRY(dispatch::text_outcome(std::move(installed))));
}

asio::awaitable<Outcome> handle_mcp_plugin_remove_draft(CommandContext& context)
{
    auto plugin_id = CO_TRY(context.arg<std::string>("pluginId"));
    auto services = CO_TRY(lifecycle_services(context));
    auto removed = co_await remove_mcp_plugin_draft(std::move(services), std::move(plugin_id));
    co_return mcp_catalog_entry_json(CO_TRY(dispatch::text_outcome(std::move(removed))));
}

asio::awaitable<Outcome> handle_mcp_plugin_get_config_draft(CommandContext& context)
{
    auto plugin_id = CO_TRY(context.arg<std::string>("pluginId"));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto loaded = co_await load_installed_mcp_plugin(storage, std::move(plugin_id));
    auto entry = CO_TRY(dispatch::text_outcome(std::move(loaded)));
    auto draft = co_await assess_mcp_launch_readiness(*storage, entry);
    co_return mcp_config_draft_json(CO_TRY(dispatch::text_outcome(std::move(draft))));
}

asio::awaitable<Outcome> handle_mcp_plugin_test_connection(CommandContext& context)
{
    auto plugin_id = CO_TRY(context.arg<std::string>("pluginId"));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto loaded = co_await load_installed_mcp_plugin(storage, plugin_id);
    auto entry = CO_TRY(dispatch::text_outcome(std::move(loaded)));
    // The managed runtime is prepared (perhaps downloaded) only when the answer depends on it.
    std::optional<ManagedNpxLaunch> launch;
    auto program = first_command_token(entry.command_line);
    if (entry.install_status != McpCatalogStatus::Market && entry.install_status != McpCatalogStatus::Unavailable &&
        entry.transport == "stdio" && program && is_managed_node_command(*program)) {
        auto resolved = co_await resolve_managed_npx(context.app());
        if (resolved)
            launch = std::move(*resolved);
    }
    auto tested = test_mcp_connection(entry, launch ? &*launch : nullptr);
    auto test = CO_TRY(dispatch::text_outcome(std::move(tested)));
    test.plugin_id = plugin_id;
    record_mcp_preflight_event(test);
    co_return mcp_connection_test_json(test);
}

asio::awaitable<Outcome> handle_mcp_plugin_get_enable_readiness(CommandContext& context)
{
    auto plugin_id = CO_TRY(context.arg<std::string>("pluginId"));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto loaded = co_await load_installed_mcp_plugin(storage, std::move(plugin_id));
    auto entry = CO_TRY(dispatch::text_outcome(std::move(loaded)));
    auto assessed = co_await assess_mcp_launch_readiness(*storage, entry);
    auto draft = CO_TRY(dispatch::text_outcome(std::move(assessed)));
    auto stored_read = co_await load_mcp_launch_config(*storage, entry.id);
    auto stored = CO_TRY(dispatch::text_outcome(std::move(stored_read)));
    auto evidence_read = co_await check_mcp_auth_evidence(*storage, entry.id);
    auto evidence = CO_TRY(dispatch::text_outcome(std::move(evidence_read)));
    std::optional<ManagedNpxLaunch> launch;
    if (entry.transport == "stdio" && draft.command && is_managed_node_command(*draft.command)) {
        auto resolved = co_await resolve_managed_npx(context.app());
        if (resolved)
            launch = std::move(*resolved);
    }
    auto const missing_browser = entry.id == "playwright" ? missing_managed_browser() : std::nullopt;
    co_return mcp_enable_readiness_json(
        assess_mcp_enable_readiness(entry, launch ? &*launch : nullptr, stored, draft, evidence, missing_browser));
}

asio::awaitable<Outcome> handle_mcp_plugin_list_installed(CommandContext& context)
{
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto listed = co_await list_configured_mcp_plugins(std::move(storage));
    co_return entries_json(CO_TRY(dispatch::text_outcome(std::move(listed))));
}

constexpr dispatch::CommandEntry entries[] = {
    {"mcp_market_list", &handle_mcp_market_list, dispatch::display_text()},
    {"mcp_market_list_configured", &handle_mcp_market_list_configured, dispatch::display_text()},
    {"mcp_market_sync_remote", &handle_mcp_market_sync_remote, dispatch::display_text()},
    {"mcp_market_list_events", &handle_mcp_market_list_events, dispatch::display_text()},
    {"mcp_plugin_install_draft", &handle_mcp_plugin_install_draft, dispatch::display_text()},
    {"mcp_plugin_remove_draft", &handle_mcp_plugin_remove_draft, dispatch::display_text()},
    {"mcp_plugin_get_config_draft", &handle_mcp_plugin_get_config_draft, dispatch::display_text()},
    {"mcp_plugin_test_connection", &handle_mcp_plugin_test_connection, dispatch::display_text()},
    {"mcp_plugin_get_enable_readiness", &handle_mcp_plugin_get_enable_readiness, dispatch::display_text()},
    // The two listings are one list under two names.
    {"mcp_plugin_list_installed", &handle_mcp_plugin_list_installed, dispatch::display_text()},
    {"mcp_plugin_list_configured", &handle_mcp_plugin_list_installed, dispatch::display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> mcp_market_commands() { return entries; }

} // namespace tarvex::mcp::commands
