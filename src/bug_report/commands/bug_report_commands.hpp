#pragma once
// The bug report commands: front-end fault capture and page tracking, the manual report, the
// report history and support messages.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::bug_report::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> bug_report_commands();

} // namespace tarvex::bug_report::commands
