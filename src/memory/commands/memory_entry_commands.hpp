#pragma once

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::commands {

// memory_v2_list_entries, memory_v2_update_entry and memory_v2_delete_entry.
[[nodiscard]] std::span<dispatch::CommandEntry const> memory_entry_commands();

} // namespace tarvex::commands
