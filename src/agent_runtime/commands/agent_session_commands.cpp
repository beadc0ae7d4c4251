#include "agent_runtime/commands/agent_session_commands.hpp"

#include "agent_runtime/binding_flow.hpp"

namespace tarvex::commands {

namespace {

namespace asio = boost::asio;
using agent_runtime::AgentRuntimeService;
using dispatch::CommandContext;
using dispatch::Outcome;

asio::awaitable<Outcome> handle_agent_session_bind(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::SessionBindRequest>("request"));
    auto bound = co_await agent_runtime::ensure_session_bound(*service, std::move(request));
    auto binding = CO_TRY(bound);
    co_return agent_runtime::agent_session_binding_json(binding);
}

asio::awaitable<Outcome> handle_agent_session_binding(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto read = co_await agent_runtime::read_session_binding(*service, std::move(session_id));
    auto binding = CO_TRY(read);
    if (!binding)
        co_return nullptr;
    co_return agent_runtime::agent_session_binding_json(*binding);
}

asio::awaitable<Outcome> handle_agent_session_unbind(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto unbound = co_await agent_runtime::unbind_session(*service, std::move(session_id));
    CO_TRY(unbound);
    co_return nullptr;
}

asio::awaitable<Outcome> handle_agent_session_get_state(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto read = co_await agent_runtime::read_session_runtime_state(*service, std::move(session_id));
    auto state = CO_TRY(read);
    co_return agent_runtime::agent_session_state_json(state);
}

constexpr dispatch::CommandEntry entries[] = {
    {"agent_session_bind", &handle_agent_session_bind, dispatch::fault_record("agent.session.bind")},
    {"agent_session_binding", &handle_agent_session_binding, dispatch::fault_record("agent.session.binding")},
    {"agent_session_unbind", &handle_agent_session_unbind, dispatch::fault_record("agent.session.unbind")},
    {"agent_session_get_state", &handle_agent_session_get_state, dispatch::fault_record("agent.session.get_state")},
};

} // namespace

std::span<dispatch::CommandEntry const> agent_session_commands() { return entries; }

} // namespace tarvex::commands
