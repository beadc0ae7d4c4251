#pragma once
// The account commands: sign-in in its several forms, registration, password reset, one-time
// codes, profile, sign-in status, logout, onboarding, referrals and the remembered password.
// Their argument record travels under "req" with snake_case keys; each runs as a task.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::auth::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> auth_commands();

} // namespace tarvex::auth::commands
