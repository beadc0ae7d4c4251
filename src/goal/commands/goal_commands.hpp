#pragma once
// The goal area's commands: goals, approval answers, review decisions, confirmations, inquiry
// drafts, cowork sessions, message ratings and the kanban board. All run as tasks; all but the
// rating answer their failures as plain texts.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::goal::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> goal_commands();

} // namespace tarvex::goal::commands
