#pragma once
// The tool plugin status command.

#include <span>

#include <boost/asio/awaitable.hpp>

#include "dispatch/command.hpp"

namespace tarvex::tool_plugins::commands {

// The eight engine entries; a failure answers the error's display text.
[[nodiscard]] boost::asio::awaitable<dispatch::Outcome> handle_tool_plugin_list_status(dispatch::CommandContext& context);

[[nodiscard]] std::span<dispatch::CommandEntry const> tool_plugin_commands();

} // namespace tarvex::tool_plugins::commands
