#pragma once
// One configured MCP server as the connection machinery takes it: its name, how it is reached
// and, for a program started on our machine, the variables set in its environment. The JSON form
// (snake_case keys, the transport tagged by "type") is read only from the export command's
// argument.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_read.hpp"
#include "core/result.hpp"
#include "mcp/mcp_connections.hpp"

namespace tarvex::mcp {

// A program started as our child, spoken to over its standard streams.
struct McpStdioTransport {
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd; // none: the program's working directory
    // The command as the entry wrote it, kept when the launch preparation puts in its place the
    // program that runs it (the managed Node for npx): the kind of launch is read from this one.
    std::optional<std::string> written_command;

    [[nodiscard]] std::string const& command_as_written() const { return written_command ? *written_command : command; }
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
    bool oauth = false;                    // the token is an OAuth grant, which may expire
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

// "all_ask" or "browser_scoped".
[[nodiscard]] std::string_view mcp_tool_security_policy_text(McpToolSecurityPolicy policy);

} // namespace tarvex::mcp

namespace tarvex {

// Unknown keys are ignored; a missing required field and a value of the wrong type fail with
// the reader's texts, the fields of a server checked in the order name, transport, auto_connect.
// JsonRead's failure is the reader's text, quoted whole in the command's invalid-argument answer.
template <>
struct JsonRead<mcp::McpToolSecurityPolicy> {
    static TextResult<mcp::McpToolSecurityPolicy> read(json const& value);
};
template <>
struct JsonRead<mcp::McpTransport> {
    static TextResult<mcp::McpTransport> read(json const& value);
};
template <>
struct JsonRead<mcp::McpServerConfig> {
    static TextResult<mcp::McpServerConfig> read(json const& value);
};
template <>
struct JsonRead<std::vector<mcp::McpServerConfig>> {
    static TextResult<std::vector<mcp::McpServerConfig>> read(json const& value);
};

} // namespace tarvex
