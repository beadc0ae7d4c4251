#pragma once
// The session commands: bind, read the binding, unbind, read the runtime's state, tree and
// entries of a chat session, fork, clone or renew its runtime session, switch and name it. Their failures answer with the client fault record of their action name.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::agent_runtime::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> agent_session_commands();

} // namespace tarvex::agent_runtime::commands
