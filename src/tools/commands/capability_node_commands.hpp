#pragma once
// The capability node commands: the executable nodes of the registry's capabilities, listed or
// one by its capability id.

#include <span>

#include <boost/asio/awaitable.hpp>

#include "dispatch/command.hpp"

namespace tarvex::tools::commands {

// Every node of a source that is not offline, in ascending capability id.
[[nodiscard]] boost::asio::awaitable<dispatch::Outcome> handle_capability_node_list(dispatch::CommandContext& context);
// The node of `capabilityId`, or null when the registry has none (or its source is offline).
[[nodiscard]] boost::asio::awaitable<dispatch::Outcome> handle_capability_node_get(dispatch::CommandContext& context);

[[nodiscard]] std::span<dispatch::CommandEntry const> capability_node_commands();

} // namespace tarvex::tools::commands
