#pragma once
// The office capability commands: the light status and the environment check.

#include <span>

#include <boost/asio/awaitable.hpp>

#include "dispatch/command.hpp"

namespace tarvex::office_runtime::commands {

// The five readiness rows; prepares nothing but the office tool's check and never fails.
[[nodiscard]] boost::asio::awaitable<dispatch::Outcome>
handle_office_capability_get_status(dispatch::CommandContext& context);

// The whole environment check, which may install the Python side; never fails.
[[nodiscard]] boost::asio::awaitable<dispatch::Outcome>
handle_office_environment_check(dispatch::CommandContext& context);

[[nodiscard]] std::span<dispatch::CommandEntry const> office_capability_commands();

} // namespace tarvex::office_runtime::commands
