#pragma once
// The hot-content commands (update and status) and the AI news command.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::hot_content::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> hot_content_commands();

} // namespace tarvex::hot_content::commands
