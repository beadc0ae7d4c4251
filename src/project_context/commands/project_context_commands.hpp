#pragma once
// The project context commands: projects, session workspaces, session leases, project sessions
// and the adapter status. All run as tasks.

#include <span>

#include "core/fault.hpp"
#include "dispatch/command.hpp"

namespace tarvex::project_context::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> project_context_commands();

// The fault of a failed add: the folder check's errors by their I/O kind ("...add_project.file"),
// the store's as TVX-STORAGE-4103 ("...add_project.storage").
enum class AddProjectStep : std::uint8_t { Folder, Store };
[[nodiscard]] ClientFaultV1 add_project_fault(AppError const& error, AddProjectStep step);

} // namespace tarvex::project_context::commands
