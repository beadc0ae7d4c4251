#pragma once
// Limits of the program's own process.

#include <cstdint>

#include "core/result.hpp"

namespace tarvex::platform {

// Raises the soft limit on open descriptors to the hard limit and gives the new soft limit. The
// program holds a socket per control connection and pipes per child, and the usual soft limit
// of 1024 is far below what the system grants when asked.
[[nodiscard]] Result<std::uint64_t> raise_descriptor_limit();

} // namespace tarvex::platform
