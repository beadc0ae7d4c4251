#include "tool_plugins/commands/tool_plugin_commands.hpp"

#include "tool_plugins/tool_plugin_status.hpp"

namespace tarvex::tool_plugins::commands {

boost::asio::awaitable<dispatch::Outcome> handle_tool_plugin_list_status(dispatch::CommandContext& context)
{
    auto listed = co_await tool_plugins::tool_plugin_list_status(context.app());
    auto entries = CO_TRY(std::move(listed));
    dispatch::Answer answer = dispatch::Answer::array();
    for (auto const& entry : entries)
        answer.push_back(dispatch::Answer{{"id", entry.id},
                                          {"statusKind", entry.status_kind},
                                          {"version", entry.version},
                                          {"message", entry.message}});
    co_return answer;
}

namespace {

constexpr dispatch::CommandEntry entries[] = {
    {"tool_plugin_list_status", dispatch::TaskHandler{&handle_tool_plugin_list_status}, dispatch::display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> tool_plugin_commands() { return entries; }

} // namespace tarvex::tool_plugins::commands
