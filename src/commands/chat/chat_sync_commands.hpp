#pragma once
// The cloud chat-sync commands: the snapshot (push and pull), the history of one cloud session,
// and the archive and rename of a cloud session. They fail with a plain text, never a fault
// record.

#include <span>

#include "app/dispatch/command.hpp"

namespace tarvex::commands {

[[nodiscard]] std::span<app::CommandEntry const> chat_sync_commands();

} // namespace tarvex::commands
