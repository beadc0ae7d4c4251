#pragma once
// The settings commands: get_settings and save_settings, both run as tasks.

#include <span>

#include <boost/asio/awaitable.hpp>

#include "dispatch/command.hpp"

namespace tarvex::config::commands {

// The current record in the front-end's view. Never fails.
[[nodiscard]] boost::asio::awaitable<dispatch::Outcome> handle_get_settings(dispatch::CommandContext& context);
// Saves the front-end's record over the program-owned fields; answers the saved record in the
// front-end's view, or the fault "TVX-STORAGE-4103".
[[nodiscard]] boost::asio::awaitable<dispatch::Outcome> handle_save_settings(dispatch::CommandContext& context);

[[nodiscard]] std::span<dispatch::CommandEntry const> config_commands();

} // namespace tarvex::config::commands
