#pragma once
// The MCP servers an installed plugin's bundle declares, read from its manifest and its MCP
// component files after the folder's integrity check, each under the id "bundle-" + 32 hex
// digits that its owner and declared name give it.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "installed_plugins/bundle_mcp_server.hpp"
#include "installed_plugins/plugin_records.hpp"

namespace tarvex::installed_plugins {

// The declarations of one read, by declared name exactly as written; one map serves every source
// of a plugin.
using BundleMcpDeclarationMap = std::map<std::string, BundleMcpServer>;

// "bundle-" + the first 16 bytes of SHA-256 of "bundle\0" + owner + "\0" + name, lower-case hex.
[[nodiscard]] std::string bundle_mcp_plugin_id(std::string_view owner_plugin_id, std::string_view declared_name);

// Whether a text names the managed browser server ("playwright" in any ASCII case).
[[nodiscard]] bool mentions_playwright(std::string_view text);
[[nodiscard]] bool any_mentions_playwright(std::vector<std::string> const& texts);

// Adds the servers of one parsed document (its "mcpServers" object, or the document itself) to
// the map. A server a bundle entry cannot carry is added with its reason; only a document that
// is not a server map, a blank name or a name declared twice differently fails.
[[nodiscard]] Result<void> validate_bundle_mcp(std::string_view owner_plugin_id, json const& document,
                                               BundleMcpDeclarationMap& declarations);

// The parsed JSON of a file named by a path relative to the plugin folder (the plugin path rule
// applies): "读取 Bundle MCP 配置失败 " or "解析 Bundle MCP 配置失败 " + the full path + ": " + cause.
[[nodiscard]] Result<json> read_bundle_mcp_file(std::filesystem::path const& folder, std::string_view relative);

// The declarations of the enabled MCP components under the lock, by declared name; after the
// folder's integrity check, and only from files the lock lists. Only reads files.
[[nodiscard]] Result<std::vector<BundleMcpServer>>
read_bundle_mcp_declarations(std::filesystem::path const& folder, PluginInstallLock const& lock);

// The same read over the repository's files at one commit, at sync, for a plugin whose MCP
// components would all be on: its folder's files (the Claude manifest, else the Codex manifest
// whose "mcpServers" installation copies into it) under the entry's id.
[[nodiscard]] Result<std::vector<BundleMcpServer>>
read_repository_bundle_mcp_declarations(ArchiveFiles const& files, std::string_view plugin_path,
                                        PluginMarketEntry const& entry);

} // namespace tarvex::installed_plugins
