/*
 * Puts a chat session's binding and its runtime session behind named commands, each awaiting one
 * operation on the shared AgentRuntimeService. The answers come in a few shapes: bind, fork, clone
 * and new answer a binding, while get_state, switch and set_name answer the session state. Tree
 * and entries answer arrays built by one shared template. Null stands for a finished unbind and
 * also for a session that has no binding, so a client has to read it by the command it sent.
 */
#include "agent_runtime/commands/agent_session_commands.hpp"

#include "agent_runtime/binding_flow.hpp"
#include "agent_runtime/session_operations.hpp"

namespace tarvex::agent_runtime::commands {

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
    // Two layers are taken off here: CO_TRY removes a failed read, and the value left may itself
    // be empty, which means there is no binding. An unbound session therefore answers null, while
    // a failed read answers an error.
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
    // Called only for its effect of ending the handler on failure. Without it a failed unbind
    // would answer null, just like a successful one.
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

// Builds a JSON array by calling write on the items in order, so three tree nodes give three
// elements. Writer is a template parameter, so a function pointer, as passed below, or a lambda
// will do.
template <class Item, class Writer>
nlohmann::ordered_json json_list(std::vector<Item> const& items, Writer write)
{
    // Starts as an array and not as the default null, so an empty list answers [].
    auto out = nlohmann::ordered_json::array();
    for (auto const& item : items)
        out.push_back(write(item));
    return out;
}

asio::awaitable<Outcome> handle_agent_session_get_tree(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto read = co_await agent_runtime::get_session_tree(*service, std::move(session_id));
    auto tree = CO_TRY(std::move(read));
    // The operation returns a list of nodes and not one root object, so the answer is an array
    // even when it holds a single node.
    co_return json_list(tree, &agent_runtime::session_tree_node_json);
}

asio::awaitable<Outcome> handle_agent_session_get_entries(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto read = co_await agent_runtime::get_session_entries(*service, std::move(session_id));
    // The command table of the same name is declared only further down, so this local hides
    // nothing. If the table were moved above, the local would hide it inside this handler.
    auto entries = CO_TRY(std::move(read));
    co_return json_list(entries, &agent_runtime::session_entry_view_json);
}

// Answers the binding that the fork returns, not the session state; a client that needs the state
// asks for it with agent_session_get_state.
asio::awaitable<Outcome> handle_agent_session_fork(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::AgentSessionEntryRequest>("request"));
    auto forked = co_await agent_runtime::fork_session(*service, std::move(request));
    auto binding = CO_TRY(std::move(forked));
    co_return agent_runtime::agent_session_binding_json(binding);
}

asio::awaitable<Outcome> handle_agent_session_clone(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::AgentSessionCloneRequest>("request"));
    auto cloned = co_await agent_runtime::clone_session(*service, std::move(request));
    auto binding = CO_TRY(std::move(cloned));
    co_return agent_runtime::agent_session_binding_json(binding);
}

// Takes the same SessionBindRequest as bind and answers the same binding shape; the two differ
// only in the operation they await, new_session here and ensure_session_bound there.
asio::awaitable<Outcome> handle_agent_session_new(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::SessionBindRequest>("request"));
    auto started = co_await agent_runtime::new_session(*service, std::move(request));
    auto binding = CO_TRY(std::move(started));
    co_return agent_runtime::agent_session_binding_json(binding);
}

// Unlike fork, clone and new, this answers the session state and not a binding.
asio::awaitable<Outcome> handle_agent_session_switch(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::AgentSessionSwitchRequest>("request"));
    auto read = co_await agent_runtime::switch_session(*service, std::move(request));
    auto state = CO_TRY(std::move(read));
    co_return agent_runtime::agent_session_state_json(state);
}

asio::awaitable<Outcome> handle_agent_session_set_name(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::AgentSessionNameRequest>("request"));
    auto named = co_await agent_runtime::set_session_name(*service, std::move(request));
    auto state = CO_TRY(std::move(named));
    co_return agent_runtime::agent_session_state_json(state);
}

// Command and action names are paired by hand, as agent_session_get_tree with
// agent.session.get_tree, so a rename has to touch both. The handlers have internal linkage, and a
// new one cannot be reached from outside until it has a row here.
constexpr dispatch::CommandEntry entries[] = {
    {"agent_session_bind", &handle_agent_session_bind, dispatch::fault_record("agent.session.bind")},
    {"agent_session_binding", &handle_agent_session_binding, dispatch::fault_record("agent.session.binding")},
    {"agent_session_unbind", &handle_agent_session_unbind, dispatch::fault_record("agent.session.unbind")},
    {"agent_session_get_state", &handle_agent_session_get_state, dispatch::fault_record("agent.session.get_state")},
    {"agent_session_get_tree", &handle_agent_session_get_tree, dispatch::fault_record("agent.session.get_tree")},
    {"agent_session_get_entries", &handle_agent_session_get_entries, dispatch::fault_record("agent.session.get_entries")},
    {"agent_session_fork", &handle_agent_session_fork, dispatch::fault_record("agent.session.fork")},
    {"agent_session_clone", &handle_agent_session_clone, dispatch::fault_record("agent.session.clone")},
    {"agent_session_new", &handle_agent_session_new, dispatch::fault_record("agent.session.new")},
    {"agent_session_switch", &handle_agent_session_switch, dispatch::fault_record("agent.session.switch")},
    {"agent_session_set_name", &handle_agent_session_set_name, dispatch::fault_record("agent.session.set_name")},
};

} // namespace

// The span takes its length from the array, so a row added to the table is exposed with no change
// here.
std::span<dispatch::CommandEntry const> agent_session_commands() { return entries; }

} // namespace tarvex::agent_runtime::commands
