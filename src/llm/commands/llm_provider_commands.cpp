/*
 * Turns provider commands into calls on the provider service and the results into JSON. Handlers
 * that take arguments read these first and fetch the shared service from the context next, so a
 * bad argument ends the command before the service is touched. CO_TRY hands the first failure
 * straight back as the command's outcome. The table at the end ties each command name to its
 * handler, and llm_provider_commands() exposes it.
 */
#include "llm/commands/llm_provider_commands.hpp"

#include "core/json.hpp"
#include "llm/provider/catalog.hpp"
#include "llm/provider/json_forms.hpp"
#include "llm/provider/service.hpp"

namespace tarvex::llm::commands {

namespace {

namespace asio = boost::asio;
namespace provider = llm::provider;
using dispatch::CommandContext;
using dispatch::Outcome;

Outcome handle_llm_provider_catalog(CommandContext&)
{
    return provider::catalog_json(provider::builtin_provider_catalog_ref());
}

asio::awaitable<Outcome> handle_llm_provider_accounts(CommandContext& context)
{
    auto service = CO_TRY(context.state<provider::LlmProviderService>("service"));
    auto listed = co_await provider::list_provider_accounts(*service);
    auto accounts = CO_TRY(listed);
    // Starts as an explicit array, so that having no accounts gives [] and not null.
    auto out = nlohmann::ordered_json::array();
    for (auto const& account : accounts)
        out.push_back(provider::provider_account_json(account));
    co_return out;
}

asio::awaitable<Outcome> handle_llm_provider_account_upsert(CommandContext& context)
{
    auto request = CO_TRY(context.arg<provider::UpsertProviderAccountRequest>("request"));
    auto service = CO_TRY(context.state<provider::LlmProviderService>("service"));
    // The request is moved into the call and is spent afterwards; the reply is made from the
    // stored account that comes back, not from the input.
    auto stored = co_await provider::upsert_provider_account(*service, std::move(request));
    auto account = CO_TRY(stored);
    co_return provider::provider_account_json(account);
}

asio::awaitable<Outcome> handle_llm_provider_account_delete(CommandContext& context)
{
    auto account_id = CO_TRY(context.arg<std::string>("accountId"));
    auto service = CO_TRY(context.state<provider::LlmProviderService>("service"));
    auto deleted = co_await provider::delete_provider_account(*service, std::move(account_id));
    // Only a failure matters here: success carries no data, and the command answers null.
    CO_TRY(deleted);
    co_return nullptr;
}

asio::awaitable<Outcome> handle_llm_provider_account_test(CommandContext& context)
{
    auto account_id = CO_TRY(context.arg<std::string>("accountId"));
    auto model_id = CO_TRY(context.arg<std::string>("modelId"));
    auto service = CO_TRY(context.state<provider::LlmProviderService>("service"));
    // An error from the call ends the command as a failure; a result that does come back is sent
    // as the answer, whatever it reports.
    auto tested = co_await provider::test_provider_account(*service, std::move(account_id), std::move(model_id));
    auto result = CO_TRY(tested);
    co_return provider::provider_test_result_json(result);
}

asio::awaitable<Outcome> handle_llm_provider_models(CommandContext& context)
{
    auto account_id = CO_TRY(context.arg<std::string>("accountId"));
    auto service = CO_TRY(context.state<provider::LlmProviderService>("service"));
    auto discovered = co_await provider::discover_provider_models(*service, std::move(account_id));
    auto models = CO_TRY(discovered);
    // Parentheses matter here: braces could wrap the list in a further array.
    co_return nlohmann::ordered_json(models);
}

asio::awaitable<Outcome> handle_llm_default_route_get(CommandContext& context)
{
    auto service = CO_TRY(context.state<provider::LlmProviderService>("service"));
    auto read = co_await provider::get_default_route(*service->storage);
    auto route = CO_TRY(read);
    // Having no stored default is a normal answer, null, and differs from a failed read, which has
    // already returned above.
    if (!route)
        co_return nullptr;
    co_return provider::model_route_json(*route);
}

asio::awaitable<Outcome> handle_llm_default_route_set(CommandContext& context)
{
    // The route may be left out; the empty optional goes on to set_default_route() as it is,
    // unlike the session command, where the route is required.
    auto route = CO_TRY(context.optional_arg<provider::ModelRoute>("route"));
    auto service = CO_TRY(context.state<provider::LlmProviderService>("service"));
    auto written = co_await provider::set_default_route(*service, std::move(route));
    CO_TRY(written);
    co_return nullptr;
}

asio::awaitable<Outcome> handle_llm_session_route_set(CommandContext& context)
{
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto route = CO_TRY(context.arg<provider::ModelRoute>("route"));
    auto service = CO_TRY(context.state<provider::LlmProviderService>("service"));
    auto written = co_await provider::set_session_route(*service, std::move(session_id), std::move(route));
    CO_TRY(written);
    co_return nullptr;
}

// A new handler needs a row here, or llm_provider_commands() does not report it.
constexpr dispatch::CommandEntry entries[] = {
    {"llm_provider_catalog", &handle_llm_provider_catalog, dispatch::display_text()},
    {"llm_provider_accounts", &handle_llm_provider_accounts, dispatch::display_text()},
    {"llm_provider_account_upsert", &handle_llm_provider_account_upsert, dispatch::display_text()},
    {"llm_provider_account_delete", &handle_llm_provider_account_delete, dispatch::display_text()},
    {"llm_provider_account_test", &handle_llm_provider_account_test, dispatch::display_text()},
    {"llm_provider_models", &handle_llm_provider_models, dispatch::display_text()},
    {"llm_default_route_get", &handle_llm_default_route_get, dispatch::display_text()},
    {"llm_default_route_set", &handle_llm_default_route_set, dispatch::display_text()},
    {"llm_session_route_set", &handle_llm_session_route_set, dispatch::display_text()},
};

} // namespace

// The array has static storage, so the span stays valid for the whole run.
std::span<dispatch::CommandEntry const> llm_provider_commands() { return entries; }

} // namespace tarvex::llm::commands
