#include "mcp/mcp_server_config.hpp"

namespace tarvex::mcp {

std::string_view mcp_transport_type(McpTransport const& transport)
{
    static constexpr std::string_view words[] = {"stdio", "sse", "streamable_http"};
    static_assert(std::variant_size_v<McpTransport> == std::size(words));
    return words[transport.index()];
}

} // namespace tarvex::mcp
