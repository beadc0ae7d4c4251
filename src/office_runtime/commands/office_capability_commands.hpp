#pragma once
// The office capability status command.

#include <span>

#include <boost/asio/awaitable.hpp>

#include "dispatch/command.hpp"

namespace tarvex::office_runtime::commands {

// The five readiness rows; prepares nothing but the office tool's check and never fails.
[[nodiscard]] boost::asio::awaitable<dispatch::Outcome>
handle_office_capability_get_status(dispatch::CommandContext& context);

[[nodiscard]] std::span<dispatch::CommandEntry const> office_capability_commands();

} // namespace tarvex::office_runtime::commands
