#pragma once
// The source citation commands: the bundle of an answer, feedback on a claim and the re-check of
// one reference. Each answers the client fault record on failure.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::true_sources::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> true_sources_commands();

} // namespace tarvex::true_sources::commands
