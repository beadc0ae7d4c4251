#pragma once
// The chat commands: the session list and lifecycle, the history of a session, the attachment
// pre-flight and the export of generated files. All run as tasks.

#include <optional>
#include <span>
#include <string>

#include "app/dispatch/command.hpp"

namespace tarvex::commands {

// The owner as the project commands see it: a blank user id counts as nobody signed in.
[[nodiscard]] std::optional<std::string> current_owner_user_id(std::optional<std::string> const& user_id);

[[nodiscard]] std::span<app::CommandEntry const> chat_commands();

} // namespace tarvex::commands
