/*
 * Exposes provider sign-in as commands over ProviderAuthService. Start, check and logout each
 * await one operation and answer its status through the same serialiser, while the catalogue
 * command takes no argument and answers an array. CO_TRY ends a handler at its first failed step,
 * so no operation starts without a service and a readable argument.
 */
#include "agent_runtime/commands/provider_auth_commands.hpp"

#include "agent_runtime/provider_auth_run.hpp"

namespace tarvex::agent_runtime::commands {

namespace {

namespace asio = boost::asio;
using agent_runtime::ProviderAuthService;
using dispatch::CommandContext;
using dispatch::Outcome;

asio::awaitable<Outcome> handle_llm_provider_auth_start(CommandContext& context)
{
    // The key is the one under which the other command groups find an AgentRuntimeService, but the
    // type here is ProviderAuthService. The context for these commands must hold that service
    // under this key, whereas the extension-UI handler reads the same type under providerAuth.
    auto service = CO_TRY(context.state<ProviderAuthService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::ProviderAuthStartRequest>("request"));
    auto started = co_await agent_runtime::start_provider_auth(*service, std::move(request));
    auto status = CO_TRY(std::move(started));
    co_return agent_runtime::provider_auth_status_json(status);
}

asio::awaitable<Outcome> handle_llm_provider_auth_check(CommandContext& context)
{
    auto service = CO_TRY(context.state<ProviderAuthService>("service"));
    // Check and logout pick the account by its id alone, while start takes a whole request.
    auto account_id = CO_TRY(context.arg<std::string>("accountId"));
    auto checked = co_await agent_runtime::check_provider_auth(*service, std::move(account_id));
    auto status = CO_TRY(std::move(checked));
    co_return agent_runtime::provider_auth_status_json(status);
}

asio::awaitable<Outcome> handle_llm_provider_auth_logout(CommandContext& context)
{
    auto service = CO_TRY(context.state<ProviderAuthService>("service"));
    auto account_id = CO_TRY(context.arg<std::string>("accountId"));
    auto ended = co_await agent_runtime::logout_provider_auth(*service, std::move(account_id));
    auto status = CO_TRY(std::move(ended));
    co_return agent_runtime::provider_auth_status_json(status);
}

asio::awaitable<Outcome> handle_llm_provider_auth_catalog(CommandContext& context)
{
    auto service = CO_TRY(context.state<ProviderAuthService>("service"));
    auto fetched = co_await agent_runtime::fetch_provider_auth_catalog(*service);
    auto catalog = CO_TRY(std::move(fetched));
    // An empty catalogue answers [] because the value starts as an array.
    auto out = nlohmann::ordered_json::array();
    for (auto const& item : catalog)
        out.push_back(agent_runtime::provider_auth_catalog_item_json(item));
    co_return out;
}

// The providers' sign-in commands live with the agent runtime, whose helper they run; the
// provider area below it cannot reach the runtime.
constexpr dispatch::CommandEntry entries[] = {
    {"llm_provider_auth_start", &handle_llm_provider_auth_start, dispatch::display_text()},
    {"llm_provider_auth_check", &handle_llm_provider_auth_check, dispatch::display_text()},
    {"llm_provider_auth_logout", &handle_llm_provider_auth_logout, dispatch::display_text()},
    {"llm_provider_auth_catalog", &handle_llm_provider_auth_catalog, dispatch::display_text()},
};

} // namespace

// Hands out a view of the static table, so the caller neither owns nor frees the entries.
std::span<dispatch::CommandEntry const> provider_auth_commands() { return entries; }

} // namespace tarvex::agent_runtime::commands
