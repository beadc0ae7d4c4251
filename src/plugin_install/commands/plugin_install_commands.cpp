#include "plugin_install/commands/plugin_install_commands.hpp"

#include <filesystem>
#include <optional>

#include "config/market_settings.hpp"
#include "core/fault.hpp"
#include "mcp/launch/mcp_child_launch.hpp"
#include "mcp/lifecycle/mcp_lifecycle_lock.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "plugin_install/plugin_command_frame.hpp"
#include "plugin_install/plugin_preflight.hpp"
#include "plugin_market/installed_entries.hpp"
#include "storage/storage.hpp"

namespace tarvex::plugin_install::commands {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using dispatch::CommandContext;
using dispatch::CommandError;
using dispatch::CommandResult;
using dispatch::Outcome;
using dispatch::TaskHandler;
using Answer = dispatch::Answer;

constexpr std::string_view preflight_operation = "plugin.preflight";
constexpr std::string_view list_operation = "plugin.installed.list";

// Every failure answers TVX-CORE-9001 with the error's text logged beside the incident id, but a
// full disk answers its storage code.
constexpr dispatch::FailureForm plugin_fault(std::string_view operation)
{
    return dispatch::fault_record(operation, &command_error_as_message);
}

// Whether the command downloads from the market's code-hosting service.
enum class MarketAccess : std::uint8_t { None, CodeHosting };

asio::awaitable<std::optional<mcp::ManagedNpxLaunch>> managed_launch(std::shared_ptr<shell::AppHandle> app)
{
    auto resolved = co_await mcp::resolve_managed_npx(*app);
    if (!resolved)
        co_return std::nullopt;
    co_return std::move(*resolved);
}

// The market settings' code-hosting API, the runtime and the skills area's name reader.
asio::awaitable<CommandResult<PluginInstallContext>> install_context(CommandContext& context, MarketAccess access)
{
    PluginInstallContext install;
    install.runtime = &context.app().runtime();
    if (auto names = context.app().state().get<plugin_market::InstalledSkillNames>())
        install.skill_name = names->read;
    if (access == MarketAccess::CodeHosting) {
        auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
        auto loaded = co_await config::read_market_settings(*storage);
        auto settings = CO_TRY(std::move(loaded));
        install.code_hosting_api_base = std::move(settings.code_hosting_api_base);
    }
    co_return install;
}

// "storage", "secretStore", "manager" and the lifecycle lock, which the MCP steps are handed.
asio::awaitable<CommandResult<PluginFrameServices>> frame_services(CommandContext& context, MarketAccess access)
{
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto secrets = CO_TRY(context.state<mcp::SecretStore>("secretStore"));
    auto manager = CO_TRY(context.state<mcp::McpConnectionManager>("manager"));
    auto lock = CO_TRY(context.state<mcp::McpLifecycleLock>("lifecycleLock"));
    auto reading = install_context(context, access);
    auto install = co_await std::move(reading);
    PluginFrameServices services;
    services.install = CO_TRY(std::move(install));
    // The lock lives as long as the application's state, which the handle keeps.
    services.mcp = mcp::McpLifecycleServices{&lock->mutex, std::move(storage), std::move(secrets), std::move(manager)};
    auto app = context.app_ptr();
    services.resolve_launch = [app]() { return managed_launch(app); };
    services.app_data_dir = [app]() { return app->app_data_dir(); };
    co_return services;
}

asio::awaitable<Outcome> run_frame(CommandContext& context, PluginCommandRequest request, PluginCommand command)
{
    bool const downloads = command == PluginCommand::Install || command == PluginCommand::Update;
    auto const access = downloads ? MarketAccess::CodeHosting : MarketAccess::None;
    auto gathering = frame_services(context, access);
    auto gathered = co_await std::move(gathering);
    auto services = CO_TRY(std::move(gathered));
    auto running = run_plugin_command(std::move(services), std::move(request));
    auto done = co_await std::move(running);
    auto const result = CO_TRY(std::move(done));
    co_return to_json(result);
}

// The record argument "request", read by the record's own reader.
template <class Record, class Reader>
CommandResult<Record> record_arg(CommandContext& context, Reader read)
{
    auto value = TRY(context.arg<nlohmann::json>("request"));
    auto record = read(value);
    if (!record)
        return std::unexpected(context.invalid_arg("request", record.error()));
    return std::move(*record);
}

asio::awaitable<Outcome> handle_install(CommandContext& context)
{
    auto read = record_arg<PluginInstallRequest>(context, &installed_plugins::read_plugin_install_request);
    PluginCommandRequest request = CO_TRY(std::move(read));
    auto running = run_frame(context, std::move(request), PluginCommand::Install);
    co_return co_await std::move(running);
}

asio::awaitable<Outcome> by_reference(CommandContext& context, PluginCommand command)
{
    auto reference = CO_TRY(context.arg<std::string>("pluginId"));
    PluginCommandRequest request = PluginReference{command, std::move(reference)};
    auto running = run_frame(context, std::move(request), command);
    co_return co_await std::move(running);
}

asio::awaitable<Outcome> handle_update(CommandContext& context) { return by_reference(context, PluginCommand::Update); }
asio::awaitable<Outcome> handle_uninstall(CommandContext& context)
{
    return by_reference(context, PluginCommand::Uninstall);
}
asio::awaitable<Outcome> handle_enable(CommandContext& context) { return by_reference(context, PluginCommand::Enable); }
asio::awaitable<Outcome> handle_disable(CommandContext& context) { return by_reference(context, PluginCommand::Disable); }

asio::awaitable<Outcome> handle_set_component_enabled(CommandContext& context)
{
    auto read =
        record_arg<PluginComponentStateRequest>(context, &installed_plugins::read_plugin_component_state_request);
    PluginCommandRequest request = CO_TRY(std::move(read));
    auto running = run_frame(context, std::move(request), PluginCommand::SetComponentEnabled);
    co_return co_await std::move(running);
}

asio::awaitable<Outcome> handle_preflight(CommandContext& context)
{
    auto request =
        CO_TRY(record_arg<PluginPreflightRequest>(context, &installed_plugins::read_plugin_preflight_request));
    auto dir = context.app().app_data_dir();
    if (!dir)
        co_return std::unexpected(AppError::other("插件市场目录不可用: application data directory unavailable"));
    auto reading = install_context(context, MarketAccess::CodeHosting);
    auto read = co_await std::move(reading);
    auto install = CO_TRY(std::move(read));
    install.app_data_dir = std::move(*dir);
    auto checking = preflight_plugin(std::move(install), std::move(request));
    auto readiness = co_await std::move(checking);
    auto const checked = CO_TRY(std::move(readiness));
    co_return installed_plugins::write_plugin_readiness(checked);
}

asio::awaitable<Outcome> handle_list_installed(CommandContext& context)
{
    auto gathering = frame_services(context, MarketAccess::None);
    auto gathered = co_await std::move(gathering);
    auto services = CO_TRY(std::move(gathered));
    auto listing = run_plugin_list_installed(std::move(services));
    auto listed = co_await std::move(listing);
    auto const locks = CO_TRY(std::move(listed));
    Answer out = Answer::array();
    for (auto const& lock : locks)
        out.push_back(installed_plugins::to_json(lock));
    co_return out;
}

constexpr dispatch::CommandEntry entries[] = {
    {"plugin_install", TaskHandler{&handle_install}, plugin_fault("plugin.install")},
    {"plugin_update", TaskHandler{&handle_update}, plugin_fault("plugin.update")},
    {"plugin_uninstall", TaskHandler{&handle_uninstall}, plugin_fault("plugin.uninstall")},
    {"plugin_enable", TaskHandler{&handle_enable}, plugin_fault("plugin.enable")},
    {"plugin_disable", TaskHandler{&handle_disable}, plugin_fault("plugin.disable")},
    {"plugin_set_component_enabled", TaskHandler{&handle_set_component_enabled},
     plugin_fault("plugin.component.set_enabled")},
    {"plugin_preflight", TaskHandler{&handle_preflight}, plugin_fault(preflight_operation)},
    {"plugin_list_installed", TaskHandler{&handle_list_installed}, plugin_fault(list_operation)},
};

} // namespace

std::span<dispatch::CommandEntry const> plugin_install_commands() { return entries; }

} // namespace tarvex::plugin_install::commands
