#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>

#include "dispatch/command.hpp"

namespace tarvex::memory::commands {

// Every memory_v2_ command: entries, candidates, journey, review runs, profiles, settings,
// session search, backup and restore, and the Hermes layout.
[[nodiscard]] std::span<dispatch::CommandEntry const> memory_commands();

// The entry commands, listed by memory_commands().
boost::asio::awaitable<dispatch::Outcome> handle_list_entries(dispatch::CommandContext& context);
boost::asio::awaitable<dispatch::Outcome> handle_update_entry(dispatch::CommandContext& context);
boost::asio::awaitable<dispatch::Outcome> handle_delete_entry(dispatch::CommandContext& context);

} // namespace tarvex::memory::commands
