#include "mcp/market/mcp_market.hpp"

#include <chrono>

namespace tarvex::mcp {

std::uint64_t unix_time_now()
{
    auto const seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

} // namespace tarvex::mcp
