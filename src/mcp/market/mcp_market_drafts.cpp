#include "mcp/market/mcp_market_drafts.hpp"

#include <algorithm>

#include "mcp/lifecycle/mcp_market_events.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"

namespace tarvex::mcp {

boost::asio::awaitable<Result<McpCatalogEntry>> install_mcp_plugin_draft(McpLifecycleServices services,
                                                                         std::string plugin_id)
{
    auto locked = co_await take_mcp_lock(*services.lifecycle_lock);
    if (!locked)
        co_return std::unexpected(std::move(locked).error());
    auto& storage = *services.storage;
    auto loaded = co_await load_installed_mcp_plugin(services.storage, plugin_id);
    auto entry = CO_TRY(loaded);
    if (entry.install_status == McpCatalogStatus::Unavailable)
        co_return std::unexpected(AppError::validation("MCP 插件当前不可用: " + plugin_id));
    auto stored_read = co_await load_mcp_launch_config(storage, entry.id);
    auto stored = CO_TRY(stored_read);
    if (stored && stored->status == "enabled")
        co_return std::unexpected(AppError::validation(std::string(mcp_reinstall_enabled_text)));
    if (entry.own_launch && stored) {
        // The user's own server (an import, a bundle): its row is what runs, and no catalogue
        // draft is there to replace it.
        entry.install_status = parse_mcp_plugin_status(stored->status, stored->tool_count);
        record_mcp_market_event("draft", entry.id, "ok", "已安装 MCP：" + entry.display_name + "。");
        co_return entry;
    }

    auto const draft = mcp_catalog_required_inputs(entry);
    McpLaunchConfig config;
    config.plugin_id = entry.id;
    config.server_name = entry.id;
    config.transport = entry.transport;
    config.command = draft.command;
    config.args = draft.args;
    config.status = "draft";
    if (stored) {
        config.env_credential_refs = stored->env_credential_refs;
        config.non_secret_inputs = stored->non_secret_inputs;
        config.status = stored->status;
        config.auto_connect = stored->auto_connect;
        config.tool_count = stored->tool_count;
    }
    if (entry.from_registry)
        config.non_secret_inputs[std::string(mcp_npm_ignore_scripts_key)] = true;
    auto installed = co_await install_mcp_catalog_entry(storage, entry, config);
    if (!installed)
        co_return std::unexpected(std::move(installed).error());
    entry.install_status = parse_mcp_plugin_status(config.status, config.tool_count);
    record_mcp_market_event("draft", entry.id, "ok", "已安装 MCP：" + entry.display_name + "。");
    co_return entry;
}

boost::asio::awaitable<Result<McpCatalogEntry>> remove_mcp_plugin_draft(McpLifecycleServices services,
                                                                        std::string plugin_id)
{
    auto locked = co_await take_mcp_lock(*services.lifecycle_lock);
    if (!locked)
        co_return std::unexpected(std::move(locked).error());
    auto& storage = *services.storage;
    auto loaded = co_await load_installed_mcp_plugin(services.storage, plugin_id);
    auto entry = CO_TRY(loaded);
    // A live server keeps its tools published until it is disabled: its row must stay.
    auto live = co_await list_mcp_server_names(*services.manager);
    bool const connected = std::find(live.begin(), live.end(), plugin_id) != live.end();
    if (entry.install_status == McpCatalogStatus::Enabled || connected)
        co_return std::unexpected(AppError::validation(std::string(mcp_remove_enabled_text)));

    auto stored_read = co_await load_mcp_launch_config(storage, plugin_id);
    auto stored = CO_TRY(stored_read);
    std::vector<std::string> accounts;
    if (stored)
        for (auto const& [name, account] : stored->env_credential_refs)
            accounts.push_back(account);
    auto purged = co_await purge_mcp_plugin_records(storage, services.secrets, plugin_id, std::move(accounts));
    if (!purged)
        co_return std::unexpected(std::move(purged).error());
    entry.install_status = McpCatalogStatus::Market;
    record_mcp_market_event("remove_draft", entry.id, "ok", "已卸载 MCP：" + entry.display_name + "。");
    co_return entry;
}

} // namespace tarvex::mcp
