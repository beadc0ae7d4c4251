#include "plugin_install/plugin_frame.hpp"

namespace tarvex::plugin_install {

ordered_json to_json(PluginOperationResult const& result)
{
    ordered_json out = ordered_json::object();
    out["pluginId"] = result.plugin_id;
    out["operation"] = result.operation;
    out["success"] = result.success;
    out["message"] = result.message;
    out["entry"] = result.entry ? to_json(*result.entry) : ordered_json(nullptr);
    return out;
}

} // namespace tarvex::plugin_install
