/*
 * Offers one command that awaits prepare_runtime on the shared service and answers the resulting
 * state as JSON, or ends with the error when the preparation fails.
 */
#include "agent_runtime/commands/agent_readiness_commands.hpp"

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/runtime_readiness.hpp"

namespace tarvex::agent_runtime::commands {

namespace {

namespace asio = boost::asio;
using agent_runtime::AgentRuntimeService;
using dispatch::CommandContext;
using dispatch::Outcome;

asio::awaitable<Outcome> handle_agent_runtime_prepare(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto prepared = co_await agent_runtime::prepare_runtime(*service);
    auto state = CO_TRY(std::move(prepared));
    // The same serialiser as in the agent_runtime_state handler, so both commands answer in one
    // shape.
    co_return agent_runtime::serialize_runtime_state(state);
}

constexpr dispatch::CommandEntry entries[] = {
    {"agent_runtime_prepare", &handle_agent_runtime_prepare, dispatch::fault_record("agent.runtime.prepare")},
};

} // namespace

std::span<dispatch::CommandEntry const> agent_readiness_commands() { return entries; }

} // namespace tarvex::agent_runtime::commands
