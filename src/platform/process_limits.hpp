#pragma once
// Limits of the program's own process.

#include <cstdint>

#include "core/result.hpp"

namespace tarvex::platform {

// Raises the soft limit on open descriptors to the hard limit and gives the new soft limit. The
// program holds a socket per control connection and pipes per child, and the usual soft limit
// of 1024 is far below what the system grants when asked.
[[nodiscard]] Result<std::uint64_t> raise_descriptor_limit();

// The soft limit the program started with, once raise_descriptor_limit has raised it; 0 before.
// Children get it back: a program of theirs that uses select() breaks past 1024 descriptors.
[[nodiscard]] std::uint64_t original_descriptor_limit() noexcept;

} // namespace tarvex::platform
