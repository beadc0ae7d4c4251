#pragma once
// The frame of the six state-changing plugin commands: one at a time under the MCP lifecycle
// lock, the bundle's MCP servers brought in line with the plugin's new state before the lock is
// let go, and one answer record.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_market/plugin_records.hpp"

namespace tarvex::plugin_install {

using plugin_market::ordered_json;
using plugin_market::PluginMarketEntry;
using plugin_market::PluginInstallRequest;
using plugin_market::PluginPreflightRequest;
using plugin_market::PluginReadiness;

// The answer of a state-changing plugin command; `entry` only for install and update.
struct PluginOperationResult {
    std::string plugin_id;
    std::string operation;
    bool success = true;
    std::string message;
    std::optional<PluginMarketEntry> entry;
};

[[nodiscard]] ordered_json to_json(PluginOperationResult const& result);

} // namespace tarvex::plugin_install
