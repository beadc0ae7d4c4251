#pragma once
// One MCP server that an installed agent plugin declares in its bundle, as the plugin
// installation validates it and hands it to the MCP lifecycle's bundle activation, in
// declaration order. A library of its own: the MCP area takes the record without depending on
// the installation, which in turn calls the MCP area.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/text.hpp"

namespace tarvex::installed_plugins {

// Whether a declared value is still to be given by the user rather than usable as it stands:
// trimmed, two or more bytes beginning "$" (so every "${NAME}" too), or "<...>". The one test of
// both the declaration's readiness and the activation that stores values as secrets, so that a
// server judged ready never starts without a value it declared.
[[nodiscard]] inline bool is_placeholder_value(std::string_view value)
{
    auto const trimmed = trim_unicode_whitespace(value);
    if (trimmed.size() < 2)
        return false;
    return trimmed.front() == '$' || (trimmed.front() == '<' && trimmed.back() == '>');
}

struct BundleMcpReady {
    friend bool operator==(BundleMcpReady const&, BundleMcpReady const&) = default;
};
// The names of the inputs the user has still to give, ascending, no repeats.
struct BundleMcpMissingInputs {
    std::vector<std::string> names;
    friend bool operator==(BundleMcpMissingInputs const&, BundleMcpMissingInputs const&) = default;
};
// The declaration is the program's managed browser plugin, not a server of its own.
struct BundleMcpManagedBrowserConnector {
    friend bool operator==(BundleMcpManagedBrowserConnector const&, BundleMcpManagedBrowserConnector const&) = default;
};
// Invalid for a bundle-managed entry; the reason names fields only, never a value.
struct BundleMcpNeedsConfiguration {
    std::string reason;
    friend bool operator==(BundleMcpNeedsConfiguration const&, BundleMcpNeedsConfiguration const&) = default;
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
    // The plugin's installed folder, where a stdio server runs so that a relative command or
    // argument names a file of the plugin; none until the installation hands it over.
    std::optional<std::string> working_dir;

    friend bool operator==(BundleMcpServer const&, BundleMcpServer const&) = default;
};

} // namespace tarvex::installed_plugins
