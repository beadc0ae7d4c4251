#pragma once
// The argument of the enable command, read strictly.

#include <map>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::mcp {

struct McpPluginEnableRequest {
    std::string plugin_id;
    std::map<std::string, std::string> input_values;
    bool auto_connect = false;
};
// {"pluginId": text, "inputValues": {text: text}, "autoConnect": flag}; a failure says which.
[[nodiscard]] Result<McpPluginEnableRequest> read_mcp_plugin_enable_request(nlohmann::json const& value);

} // namespace tarvex::mcp
