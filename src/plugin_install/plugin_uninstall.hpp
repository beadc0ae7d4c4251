#pragma once
// Uninstall of one plugin: its bundle's MCP servers removed, then its folder moved aside and
// deleted.

namespace tarvex::plugin_install {} // namespace tarvex::plugin_install
