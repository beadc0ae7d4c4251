#pragma once
// One MCP server that an installed agent plugin declares in its bundle, as the plugin
// installation validates it and hands it to the MCP lifecycle's bundle activation, in
// declaration order. A library of its own: the MCP area takes the record without depending on
// the installation, which in turn calls the MCP area.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvex::plugin_market {

struct BundleMcpReady {};
// The names of the inputs the user has still to give.
struct BundleMcpMissingInputs {
    std::vector<std::string> names;
};
// The declaration is the program's managed browser plugin, not a server of its own.
struct BundleMcpManagedBrowserConnector {};
struct BundleMcpNeedsConfiguration {
    std::string reason;
};
using BundleMcpReadiness =
    std::variant<BundleMcpReady, BundleMcpMissingInputs, BundleMcpManagedBrowserConnector, BundleMcpNeedsConfiguration>;

enum class BundleMcpTransport : std::uint8_t { Stdio, StreamableHttp };
enum class BundleMcpAuthKind : std::uint8_t { None, ApiKey, OAuth };

struct BundleMcpServer {
    BundleMcpReadiness readiness = BundleMcpReady{};
    std::string owner_plugin_id;
    std::string declared_name;
    // Begins "bundle-" for every readiness but the managed browser connector.
    std::string mcp_plugin_id;
    std::vector<std::string> args;
    std::optional<std::string> command;
    std::optional<std::string> url;    // of a remote server
    std::optional<std::string> bearer; // a secret
    std::map<std::string, std::string> env; // values may be secrets; ascending by name
    BundleMcpTransport transport = BundleMcpTransport::Stdio;
    BundleMcpAuthKind auth_kind = BundleMcpAuthKind::None;
};

} // namespace tarvex::plugin_market
