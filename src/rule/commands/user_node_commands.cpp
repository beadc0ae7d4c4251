#include "rule/commands/user_node_commands.hpp"

#include "rule/node_validation.hpp"
#include "rule/user_node.hpp"

namespace tarvex::rule {

namespace {

namespace asio = boost::asio;
using dispatch::CommandContext;
using dispatch::Outcome;

// Runs the checks alone; never reads the database, so an id that exists already validates.
asio::awaitable<Outcome> handle_validate_user_node(CommandContext& context)
{
    auto manifest = CO_TRY(context.arg<UserNodeManifest>("manifest"));
    auto checked = validate_user_node_by_kind(manifest);
    CO_TRY(checked);
    dispatch::Answer answer;
    answer["ok"] = true;
    answer["kind"] = user_node_kind_text(manifest.kind);
    answer["warnings"] = dispatch::Answer::array();
    co_return answer;
}

// Failures of these commands are plain texts: the error's display text.
constexpr dispatch::CommandEntry entries[] = {
    {"validate_user_node", dispatch::TaskHandler{&handle_validate_user_node}, dispatch::display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> user_node_commands() { return entries; }

} // namespace tarvex::rule
