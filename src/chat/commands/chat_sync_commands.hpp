#pragma once
// The cloud chat-sync commands: the snapshot (push and pull), the history of one cloud session,
// and the archive and rename of a cloud session. They fail with a plain text, never a fault
// record.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::chat::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> chat_sync_commands();

} // namespace tarvex::chat::commands
