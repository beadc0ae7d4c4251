#pragma once
// The session binding commands: bind, read the binding, unbind and read the runtime's state of a
// chat session. Their failures answer with the client fault record of their action name.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> agent_session_commands();

} // namespace tarvex::commands
