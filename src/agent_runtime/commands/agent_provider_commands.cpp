/*
 * Turns five provider commands into calls on the shared AgentRuntimeService and their results into
 * JSON. The handlers follow one path: fetch the service from the context, read the arguments if
 * there are some, await one runtime operation, unwrap its outcome and serialise it. CO_TRY ends a
 * handler with the error at the first step that fails, so the operation is not started when an
 * argument cannot be read. The handlers keep no state of their own and are reached through the
 * table at the end.
 */
#include "agent_runtime/commands/agent_provider_commands.hpp"

#include "agent_runtime/provider_operations.hpp"
#include "llm/provider/json_forms.hpp"

namespace tarvex::agent_runtime::commands {

namespace {

namespace asio = boost::asio;
using agent_runtime::AgentRuntimeService;
using dispatch::CommandContext;
using dispatch::Outcome;

asio::awaitable<Outcome> handle_agent_provider_list(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto listed = co_await agent_runtime::list_agent_providers(*service);
    auto providers = CO_TRY(std::move(listed));
    // Created as an array outright because a default-constructed JSON value is null: with no
    // providers the answer is [] and not null.
    auto out = nlohmann::ordered_json::array();
    for (auto const& provider : providers)
        out.push_back(agent_runtime::agent_provider_info_json(provider));
    co_return out;
}

// Reads sessionId before route, so when neither can be read the error is about sessionId. The
// answer is the binding that the rebind returns, not the session state that the model and
// thinking-level commands answer.
asio::awaitable<Outcome> handle_agent_provider_route_set(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto route = CO_TRY(context.arg<llm::provider::ModelRoute>("route"));
    auto rebound = co_await agent_runtime::rebind_session_with_route(*service, std::move(session_id), std::move(route));
    auto binding = CO_TRY(std::move(rebound));
    co_return agent_runtime::agent_session_binding_json(binding);
}

asio::awaitable<Outcome> handle_agent_provider_get_available_models(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto provider_id = CO_TRY(context.arg<std::string>("providerId"));
    // An absent accountId does not end the command: the optional goes on as it is to the model
    // lookup.
    auto account_id = CO_TRY(context.optional_arg<std::string>("accountId"));
    auto listed = co_await agent_runtime::get_available_models(*service, std::move(provider_id), std::move(account_id));
    auto models = CO_TRY(std::move(listed));
    // Plain json sorts the keys of its objects, unlike the ordered_json of the provider list,
    // which keeps insertion order.
    co_return nlohmann::json(models);
}

asio::awaitable<Outcome> handle_agent_provider_set_model(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::AgentModelRequest>("request"));
    auto changed = co_await agent_runtime::set_session_model(*service, std::move(request));
    auto state = CO_TRY(std::move(changed));
    co_return agent_runtime::agent_session_state_json(state);
}

asio::awaitable<Outcome> handle_agent_provider_set_thinking_level(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::AgentThinkingLevelRequest>("request"));
    auto changed = co_await agent_runtime::set_session_thinking_level(*service, std::move(request));
    auto state = CO_TRY(std::move(changed));
    co_return agent_runtime::agent_session_state_json(state);
}

// Ties each command name to its handler and to the action name its failures are reported under.
constexpr dispatch::CommandEntry entries[] = {
    {"agent_provider_list", &handle_agent_provider_list, dispatch::fault_record("agent.provider.list")},
    {"agent_provider_route_set", &handle_agent_provider_route_set, dispatch::fault_record("agent.provider.route_set")},
    {"agent_provider_get_available_models", &handle_agent_provider_get_available_models,
     dispatch::fault_record("agent.provider.get_available_models")},
    {"agent_provider_set_model", &handle_agent_provider_set_model, dispatch::fault_record("agent.provider.set_model")},
    {"agent_provider_set_thinking_level", &handle_agent_provider_set_thinking_level,
     dispatch::fault_record("agent.provider.set_thinking_level")},
};

} // namespace

// The span points into the constexpr table, whose static storage keeps it valid after the return.
std::span<dispatch::CommandEntry const> agent_provider_commands() { return entries; }

} // namespace tarvex::agent_runtime::commands
