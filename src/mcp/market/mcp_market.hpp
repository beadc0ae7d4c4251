#pragma once
// What the MCP plugin lifecycle needs of the MCP market: the program-wide lifecycle lock, the
// market's event ring, the classification of enable failures and a few small rules shared by
// the market commands and the lifecycle.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::mcp {

// Whole seconds since the Unix epoch; 0 when the clock is set before 1970.
[[nodiscard]] std::uint64_t unix_time_now();

} // namespace tarvex::mcp
