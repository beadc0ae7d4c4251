/*
 * Declares coroutine handlers that read their arguments from the command context and answer with
 * an Outcome. The context is taken by reference, so it must stay alive until the returned
 * awaitable has finished. user_node_commands.cpp binds each one to its command name.
 */
#pragma once
// The read-only user-node queries: handlers for the rule area's command table.

#include <boost/asio/awaitable.hpp>

#include "dispatch/command.hpp"

namespace tarvex::rule::commands {

[[nodiscard]] boost::asio::awaitable<dispatch::Outcome> handle_list_user_nodes(dispatch::CommandContext& context);
[[nodiscard]] boost::asio::awaitable<dispatch::Outcome> handle_review_get_data(dispatch::CommandContext& context);
[[nodiscard]] boost::asio::awaitable<dispatch::Outcome> handle_list_script_review_history(dispatch::CommandContext& context);
[[nodiscard]] boost::asio::awaitable<dispatch::Outcome> handle_overview_get_stats(dispatch::CommandContext& context);
[[nodiscard]] boost::asio::awaitable<dispatch::Outcome> handle_adapter_list(dispatch::CommandContext& context);
[[nodiscard]] boost::asio::awaitable<dispatch::Outcome> handle_adapter_get_detail(dispatch::CommandContext& context);

} // namespace tarvex::rule::commands
