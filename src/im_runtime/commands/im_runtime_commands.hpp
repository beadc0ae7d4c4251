#pragma once
// The IM connector manager's commands: status and diagnostics, install, start and stop, accounts
// and their connection, the allowed sender and authorization, the storage consent and receipts.
// Their failures answer the client fault record.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::im_runtime::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> im_runtime_commands();

} // namespace tarvex::im_runtime::commands
