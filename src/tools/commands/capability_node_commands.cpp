#include "tools/commands/capability_node_commands.hpp"

#include "tools/capability_records.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::tools::commands {

namespace {

using dispatch::Answer;
using dispatch::CommandContext;
using dispatch::Outcome;

// The node in its written key order.
Result<Answer> node_answer(tools::ExecutableToolNodeV1 const& node)
{
    auto text = TRY(tools::serialize_executable_tool_node(node));
    return Answer::parse(text);
}

// A failure keeps only its display text, as a fault of kind other (a full disk keeps its code).
ClientFaultV1 fault_from_display_text(AppError error, std::string_view operation)
{
    return command_error_as_other(std::move(error), operation);
}

} // namespace

boost::asio::awaitable<Outcome> handle_capability_node_list(CommandContext& context)
{
    auto registry = CO_TRY(context.state<tools::ToolRegistry>("registry"));
    Answer nodes = Answer::array();
    for (auto const& node : registry->list_enabled_capabilities())
        nodes.push_back(CO_TRY(node_answer(node)));
    co_return nodes;
}

boost::asio::awaitable<Outcome> handle_capability_node_get(CommandContext& context)
{
    auto capability_id = CO_TRY(context.arg<std::string>("capabilityId"));
    auto registry = CO_TRY(context.state<tools::ToolRegistry>("registry"));
    auto node = registry->get_enabled_capability(capability_id);
    if (!node)
        co_return nullptr;
    co_return CO_TRY(node_answer(*node));
}

namespace {

constexpr dispatch::CommandEntry entries[] = {
    {"capability_node_list", dispatch::TaskHandler{&handle_capability_node_list},
     dispatch::fault_record("capability_node.list", &fault_from_display_text)},
    {"capability_node_get", dispatch::TaskHandler{&handle_capability_node_get},
     dispatch::fault_record("capability_node.get", &fault_from_display_text)},
};

} // namespace

std::span<dispatch::CommandEntry const> capability_node_commands() { return entries; }

} // namespace tarvex::tools::commands
