#pragma once
// One configured MCP server as the connection machinery takes it: its name, how it is reached
// and, for a program started on our machine, the variables set in its environment. Reading the
// records from JSON belongs to the configuration import.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/mcp_connections.hpp"

namespace tarvex::mcp {

// A program started as our child, spoken to over its standard streams.
struct McpStdioTransport {
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd; // none: the program's working directory
};

// A remote server of the legacy HTTP+SSE kind.
struct McpSseTransport {
    std::string url;
    std::map<std::string, std::string> headers;
};

// A remote server of the streamable HTTP kind.
struct McpStreamableHttpTransport {
    std::string url;
    std::map<std::string, std::string> headers;
    std::optional<std::string> auth_token; // sent as a bearer token when not empty
};

using McpTransport = std::variant<McpStdioTransport, McpSseTransport, McpStreamableHttpTransport>;

// The tag word of each variant in the stored form: "stdio", "sse", "streamable_http".
[[nodiscard]] std::string_view mcp_transport_type(McpTransport const& transport);

struct McpServerConfig {
    std::string name;
    McpTransport transport;
    bool auto_connect = false;
    std::map<std::string, std::string> env; // stdio servers only
    McpToolSecurityPolicy tool_security_policy = McpToolSecurityPolicy::AllAsk;
};

} // namespace tarvex::mcp
