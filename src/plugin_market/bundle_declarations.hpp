#pragma once
// The MCP servers an installed plugin's bundle declares, read from its manifest and its MCP
// component files after the folder's integrity check, each under the id "bundle-" + 32 hex
// digits that its owner and declared name give it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_market/bundle_mcp_server.hpp"
#include "plugin_market/plugin_records.hpp"

namespace tarvex::plugin_market {

// "bundle-" + the first 16 bytes of SHA-256 of "bundle\0" + owner + "\0" + name, lower-case hex.
[[nodiscard]] std::string bundle_mcp_plugin_id(std::string_view owner_plugin_id, std::string_view declared_name);

// The declarations of the enabled MCP components under the lock, in declaration order; only
// reads files.
[[nodiscard]] std::expected<std::vector<BundleMcpServer>, std::string>
read_bundle_mcp_declarations(std::filesystem::path const& folder, PluginInstallLock const& lock);

} // namespace tarvex::plugin_market
