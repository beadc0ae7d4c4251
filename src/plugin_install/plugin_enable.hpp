#pragma once
// Enable, disable and component switches: changes of the install lock alone. The frame holds the
// lifecycle lock around them; they take none of their own.

#include <filesystem>
#include <string>
#include <string_view>

#include "plugin_install/plugin_frame.hpp"

namespace tarvex::plugin_install {

// Sets the plugin's switch; enabling also switches every component on and builds the runtime
// projection first (its failure leaves the lock file as it was).
[[nodiscard]] Result<PluginOperationResult>
update_plugin_enabled_state(std::filesystem::path const& app_data_dir, std::string_view reference, bool enabled);

// Sets one component's switch, found by kind and path byte for byte; switching one on switches
// its plugin on. The lock's layout version becomes 2.
[[nodiscard]] Result<PluginOperationResult>
update_component_enabled_state(std::filesystem::path const& app_data_dir, PluginComponentStateRequest const& request);

} // namespace tarvex::plugin_install
