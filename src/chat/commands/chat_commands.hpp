#pragma once
// The chat commands: the session list and lifecycle, the history of a session, the attachment
// pre-flight and the export of generated files. All run as tasks.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::chat::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> chat_commands();

} // namespace tarvex::chat::commands
